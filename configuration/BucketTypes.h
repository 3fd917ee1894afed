#pragma once

// The format of an online disk, told by the shape of its bucket name.
enum BucketType : int {
    btCompatible = 0,  // a plain bucket readable by other tools
    btLegacy = 1,
    btAdv = 2,
    btAdvOV = 3,   // advanced format on Orvane
    btAdvGS3 = 4,  // advanced format on Google Storage
};

// Where a bucket of the advanced formats lives.
enum BucketLocation : int {
    blUS = 0,
    blEU = 1,
};

// The kind of storage account that holds an online disk.
enum BucketAccountType : int {
    atAmazonPersonal = 0,  // secret key found through the access key in "amazonAccounts"
    atSharedS3 = 1,        // the service's shared S3 account
    atOrvane = 2,
    atGoogleStorage = 3,
    atUndetermined = 4,  // default before a load decides between 0 and 1
};
