/*
 * Holds the built-in publishing pages as constant HTML, each joined at compile time from a shared
 * head and its own body. The %%%NAME%%% marks stay in the text for the caller to replace, so a
 * page must not be used as a printf format, which would change the percent signs. Including the
 * header here matters: its extern declarations give the const pointers external linkage, which
 * namespace-scope constants otherwise lack.
 */
#include "localaccess/KDPublishPages.h"

namespace {

// The title must be a string literal, since it is joined with its neighbours by literal
// concatenation. The surrounding namespace does not limit the macro's scope.
#define KD_PAGE_HEAD(title)                                                                           \
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" title                        \
    "</title>\n"                                                                                      \
    "<style type=\"text/css\">\n"                                                                     \
    "body { font-family: Verdana, Arial, sans-serif; font-size: 13px; background-color: #ffffff; }\n" \
    ".error { color: #b00000; }\n.fileName { font-weight: bold; }\n"                                  \
    "td { border-bottom: 1px solid #c8d2cb; padding: 4px 8px; }\n"                                    \
    "</style>\n</head>\n<body>\n"

}  // namespace

const char* const kPublishErrorPage = KD_PAGE_HEAD("Error") "<h1>Error</h1>\n"
                                                            "<p class=\"error\">%%%ERROR_RESPONSE%%%</p>\n"
                                                            "</body>\n</html>\n";

// SHARE_RESPONSE sits inside a paragraph here, so it takes inline text and not table rows.
const char* const kPublishProgressPage = KD_PAGE_HEAD("File Upload - In Progress") "<h1>File Upload - In Progress</h1>\n"
                                                                                  "<p>File(s) being uploaded:</p>\n"
                                                                                  "<p>%%%SHARE_RESPONSE%%%</p>\n"
                                                                                  "<p class=\"error\">%%%ERROR_RESPONSE%%%</p>\n"
                                                                                  "</body>\n</html>\n";

// SHARE_RESPONSE sits directly inside the table here, so its value has to be complete rows.
// ENCRYPTION_WARNING follows the full stop without a space and must bring its own.
const char* const kPublishCompletionPage = KD_PAGE_HEAD("File Upload - Complete") "<h1>File Upload - Complete</h1>\n"
                                                                                  "<p>Your Public URL(s) is below:</p>\n"
                                                                                  "<table>\n%%%SHARE_RESPONSE%%%</table>\n"
                                                                                  "<p>These links expire on %%%EXPIREDATE%%%.%%%ENCRYPTION_WARNING%%%</p>\n"
                                                                                  "<p><a href=\"%%%SHARE_LINK%%%\">Manage your shared files</a></p>\n"
                                                                                  "</body>\n</html>\n";
