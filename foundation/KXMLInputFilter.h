#pragma once
// Rewrites XML text on its way into the parser, piece by piece, so that every
// parse path (whole text, pieces, file) reads the same text the same way:
//
// - "&amp;#x<hex>;" becomes the character reference "&#x<hex>;" (the escaped
//   form XMLEncode writes for control bytes);
// - a reference to a control byte other than tab, LF and CR, which XML 1.0
//   forbids, becomes a reference to U+FDD0 + byte (noncharacters in
//   U+FDD1..U+FDEF); RestoreMappedControls turns those back into the bytes once
//   the parser has delivered the text;
// - a reference to any other character XML forbids (NUL, a surrogate, U+FFFE,
//   U+FFFF, above U+10FFFF) becomes "&#xFFFD;" and is counted.
//
// A reference cut by the end of a piece is held back until the next piece.
// One filter per parse; not thread-safe.

#include <cstddef>
#include <string>

class KXMLInputFilter {
public:
    struct View {
        const char* data;
        size_t length;
    };

    // The rewritten text of this piece (plus what was held back from the last
    // one). The view points into `data` or into the filter and is valid until
    // the next call. With `final` nothing is held back.
    View Feed(const char* data, size_t length, bool final);

    // Some control reference was mapped (RestoreMappedControls has work to do).
    bool MappedControls() const { return mappedControls; }
    // References to forbidden characters replaced by U+FFFD so far.
    int ReplacedReferences() const { return replaced; }
    void Reset();

private:
    struct Reference;
    Reference Examine(const char* p, size_t n, bool final);
    View Process(const char* buf, size_t length, bool final);

    std::string carry;            // a reference cut at the end of the last piece
    std::string joined;           // carry + next piece, when there was a carry
    std::string out;              // rewritten text of the current piece
    bool mappedControls = false;  // a control reference became U+FDD0 + byte
    int replaced = 0;             // forbidden references replaced by U+FFFD
};

// Turns the characters U+FDD1..U+FDEF of a parsed text back into the bytes
// 0x01..0x1F, in place; returns the new length.
size_t RestoreMappedControls(char* text, size_t length);
