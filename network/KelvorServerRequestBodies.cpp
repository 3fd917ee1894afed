// The body forms of the plus-server requests that S3 and Orvane share.
#include "foundation/KXMLEscape.h"
#include "network/KelvorServerRequest.h"

// Puts a CRLF between the object URL and the header lines, where the update and resume bodies
// below separate their fields with a bare newline.
CStr KelvorServerRequest::FormatStartUpdateBody(const CStr& objectURL, const CStr& headerLines) {
    return CStr::FormatStatic("%s\r\n%s", objectURL, headerLines);
}

CStr KelvorServerRequest::FormatUpdateFileBody(const CStr& updateKey, int64_t fileSize, const CStr& objectURL,
                                               const CStr& headerLines) {
    return CStr::FormatStatic("%s\n%ld\n%s\n", updateKey, long(fileSize), objectURL) + headerLines;
}

CStr KelvorServerRequest::FormatStartResumeBody(const CStr& resumeKey, int64_t fileSize) {
    return CStr::FormatStatic("%s\n%ld", resumeKey, long(fileSize));
}

CStr KelvorServerRequest::FormatResumeBlock(int64_t resumeOffset, int64_t fileSize, const char* resumeKeyPath,
                                            const char* objectURL, const CStr& headerLines) {
    CStr block;
    // The four zeros only reserve room; the loop below overwrites them with the block's length.
    block.Format("0000%ld\n%ld\n%s\n%s\n", long(resumeOffset), long(fileSize), resumeKeyPath, objectURL);
    block += headerLines;
    // Taken after the header lines are in, so the length covers the entire block, its own four
    // bytes included.
    const uint32_t length = block.GetLength();
    // Writes the length as raw bytes, highest first: 300 is 0x0000012C and becomes 00 00 01 2C.
    for (int i = 0; i < 4; ++i) block.SetAt(unsigned(i), char(length >> (24 - 8 * i)));
    return block;
}

CStr KelvorServerRequest::FormatUploadChunkBody(int64_t chunkId, const CStr& objectURL, const CStr& headerLines) {
    // Encoding keeps an & in the URL's query or a < in a header from breaking the XML.
    return CStr::FormatStatic("<upload><chunkid>%ld</chunkid><path>%s</path><headers>%s</headers></upload>",
                              long(chunkId), XMLEncode(objectURL), XMLEncode(headerLines));
}

CStr KelvorServerRequest::FormatDownloadChunkBody(const CStr& objectURL, const CStr& headerLines,
                                                  const CStr& instructions) {
    return CStr::FormatStatic(
        "<download><path>%s</path><headers>%s</headers><instructions>%s</instructions></download>",
        XMLEncode(objectURL), XMLEncode(headerLines), XMLEncode(instructions));
}
