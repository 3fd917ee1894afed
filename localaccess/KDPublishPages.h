#pragma once
// The built-in pages of file publishing, used when the download server's
// templates cannot be fetched. Variables: error page %%%ERROR_RESPONSE%%%;
// progress page %%%SHARE_RESPONSE%%% and %%%ERROR_RESPONSE%%%; completion page
// %%%SHARE_RESPONSE%%%, %%%EXPIREDATE%%%, %%%ENCRYPTION_WARNING%%% and
// %%%SHARE_LINK%%%.

extern const char* const kPublishErrorPage;
extern const char* const kPublishProgressPage;
extern const char* const kPublishCompletionPage;
