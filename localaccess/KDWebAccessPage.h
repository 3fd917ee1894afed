#pragma once
// The built-in "Web Access" page of the WebDAV view: a directory table whose
// row lies between the listing markers, the upload form and the directory
// form. Variables: product, rv, uploadvisible; per row link, name, size, mtime.

extern const char* const kWebAccessPage;
extern const char* const kWebAccessListingStart;  // "<!-- kd:directorylisting -->"
extern const char* const kWebAccessListingEnd;    // "<!-- kd:enddirectorylisting -->"
