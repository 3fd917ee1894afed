#pragma once
// HTMLTemplateHelper: fills a page template whose one repeated section lies
// between a start and an end marker. Variables are written "%%%name%%%" and
// looked up in a NUL-separated name/value text (CStr::SetKV). The values are
// copied as given: callers escape them for HTML first.
//
// Use: StartTemplate, one IterateTemplate per row, FinishTemplate. Without
// the start marker the section is empty (the template is copied whole);
// without the end marker it runs to the template's end. The output is the caller's and must outlive the helper.
// Thread safety: one thread. Failures: none.

#include "foundation/CStr.h"

class HTMLTemplateHelper {
public:
    explicit HTMLTemplateHelper(CStr& output) : output_(&output) {}

    // Appends the template up to and including the start marker.
    void StartTemplate(const char* templateText, const char* startMarker, const char* endMarker);
    // Appends one copy of the section with its variables replaced; an unknown
    // variable becomes nothing, an unclosed "%%%" copies the rest unchanged.
    void IterateTemplate(const CStr& variables);
    // Appends the template from the end marker on.
    void FinishTemplate();

private:
    CStr template_;              // copy of the template
    CStr* output_;               // where the page goes, not owned
    unsigned sectionStart_ = 0;  // just after the start marker
    unsigned sectionEnd_ = 0;    // index of the end marker
};
