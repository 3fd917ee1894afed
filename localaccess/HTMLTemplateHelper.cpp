/*
 * Fills a text template that has one repeatable section. StartTemplate writes the text up to the
 * section, each IterateTemplate call writes the section once with its %%%name%%% variables
 * replaced, and FinishTemplate writes the rest. They must run in that order, since the first sets
 * the bounds the others use.
 */
#include "localaccess/HTMLTemplateHelper.h"

#include <cstring>

#include "foundation/KDebugLog.h"

namespace {

constexpr char kMark[] = "%%%";
constexpr unsigned kMarkLength = 3;

}  // namespace

void HTMLTemplateHelper::StartTemplate(const char* templateText, const char* startMarker, const char* endMarker) {
    template_ = templateText ? templateText : "";
    const int start = template_.Find(startMarker);
    // Without a start marker the whole template is written here and the section is empty. A marker
    // that is found is written too.
    sectionStart_ =
        start < 0 ? template_.GetLength() : static_cast<unsigned>(start) + static_cast<unsigned>(strlen(startMarker));
    const int end = template_.Find(endMarker, sectionStart_);
    sectionEnd_ = end < 0 ? template_.GetLength() : static_cast<unsigned>(end);
    output_->CoreAddChars(template_.GetString(), sectionStart_);
}

void HTMLTemplateHelper::IterateTemplate(const CStr& variables) {
    const char* text = template_.GetString();
    unsigned at = sectionStart_;
    while (at < sectionEnd_) {
        const int open = template_.Find(kMark, at);
        if (open < 0 || static_cast<unsigned>(open) + kMarkLength > sectionEnd_) break;
        output_->CoreAddChars(text + at, static_cast<unsigned>(open) - at);
        const unsigned nameStart = static_cast<unsigned>(open) + kMarkLength;
        const int close = template_.Find(kMark, nameStart);
        if (close < 0 || static_cast<unsigned>(close) + kMarkLength > sectionEnd_) {
            if (kelvorDebugLevel > 3) ExternDebugPrint("Unbalanced template variable starting at %d.", open);
            at = static_cast<unsigned>(open);
            break;
        }
        CStr name;
        name.CoreAddChars(text + nameStart, static_cast<unsigned>(close) - nameStart);
        if (const char* value = variables.GetKV(name.GetString()))
            *output_ += value;
        else if (kelvorDebugLevel > 3)
            ExternDebugPrint("Template variable %s undefined.", name.GetString());
        // In "Hi %%%n%%%!" open is 3, the name starts at 6, close is 7 and copying goes on at 10.
        // An undefined variable leaves nothing in its place.
        at = static_cast<unsigned>(close) + kMarkLength;
    }
    // Writes the text after the last variable, including an unbalanced mark as it stands.
    if (at < sectionEnd_) output_->CoreAddChars(text + at, sectionEnd_ - at);
}

void HTMLTemplateHelper::FinishTemplate() {
    output_->CoreAddChars(template_.GetString() + sectionEnd_, template_.GetLength() - sectionEnd_);
}
