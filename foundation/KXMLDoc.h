#pragma once
// KXMLDoc: the system's one XML document model, on the expat parser. Every XML
// text the system reads or writes passes through it: settings, XML-RPC calls
// and answers, object-store listings and error answers, service documents.
//
// A document is a tree of KXMLElement with attributes and character data, kept
// in an arena owned by the document, with element and attribute names interned
// once per document. It parses a whole text or a text fed in pieces (the three
// parse paths read the same text into the same tree), finds elements by
// backslash paths, builds trees by hand, and encodes a tree in one fixed layout.
//
// Reading text from outside: expat's protection against entity expansion stays
// on; nesting deeper than MaxDepth and input longer than the size limit
// (SetMaxInputSize) stop the parse. A reference to a character XML forbids does
// not fail the parse: a control byte written by XMLEncode comes back as that
// byte, anything else becomes U+FFFD (reported above debug level 2).
//
// Ownership: elements and texts live until the document is destroyed or a new
// parse starts. Thread safety: none; a document may move between threads
// between uses. Failures: parsing reports by status (1 success, 0 failure) and
// GetErrorString; callers raise their own errors (usually code 10
// "xXMLParseFailed", see ThrowIfParseFailed). Caller errors throw code 90
// "xAssertFailed"; exhausted memory throws code 1. An exception inside the
// parser's callbacks never unwinds through expat: it stops the parse, the
// partial tree is kept as for any failure, and the parse call throws it once
// expat has returned (see KCallbackGuard).

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/BlockAllocator.h"
#include "foundation/CStr.h"
#include "foundation/KCallbackGuard.h"
#include "foundation/KXMLElement.h"
#include "foundation/KXMLInputFilter.h"
#include "foundation/StringDeDuper.h"

class KXMLDoc {
public:
    static constexpr int ArenaBlockSize = 16340;
    static constexpr int MaxDepth = 1000;          // deeper elements fail the parse
    static constexpr int MaxPathComponent = 1023;  // longer path components find nothing
    static constexpr uint64_t DefaultMaxInputSize = 64ull << 20;
    static constexpr size_t FilePieceSize = 4095;  // LoadFromFile reads at most this much at once

    KXMLDoc();
    ~KXMLDoc();
    KXMLDoc(const KXMLDoc&) = delete;
    KXMLDoc& operator=(const KXMLDoc&) = delete;

    // Parsing. With `namespaceAware` a qualified name is reported as its
    // namespace URI followed directly by the local name ("DAV:lockinfo") and
    // namespace declarations are not attributes. A null text parses as empty
    // (which fails). On failure the partial tree stays until the next parse.
    int ParseDocument(const char* text, bool namespaceAware);
    int ParseDocument(const char* text, size_t length, bool namespaceAware);
    // Incremental form: StartParse discards any tree and opens a parser; each
    // ContinueParse feeds a non-final piece; EndParse feeds the end, records the
    // result and closes the parser. 0 from ContinueParse means the parse failed
    // (further pieces are ignored).
    void StartParse(bool namespaceAware);
    int ContinueParse(const char* text);
    int ContinueParse(const char* text, size_t length);
    int EndParse();
    // Parses the file namespace-aware, in pieces of at most FilePieceSize bytes.
    // False when it cannot be opened or does not parse.
    bool LoadFromFile(const char* path);
    // Writes Encode() to the file, replacing it atomically (AtomicFile; an
    // existing file's mode is kept). False when it cannot be written: the old
    // file is then untouched, except after a failed flush of the directory,
    // when the new text is in place but may not survive a crash.
    bool SaveToFile(const char* path) const;

    // Input beyond this many bytes fails the parse (0: no limit). Applies from
    // the next StartParse on.
    void SetMaxInputSize(uint64_t bytes) { maxInputSize = bytes; }

    // `<?xml version="1.0" encoding="utf-8" ?>` and the root's encoding; an
    // element opens on a new line, a leaf closes on its own line, an element
    // with children closes on a new line; never self-closing, never indented.
    // Empty when there is no root.
    CStr Encode() const;

    KXMLElement* GetRootElement() const { return root; }
    // Path of names separated by backslashes, compared ignoring ASCII case.
    // Without `start` the first name is the root's; with it, the first name is a
    // child of `start`. Null when any step fails, for an empty component, or for
    // a component longer than MaxPathComponent bytes.
    KXMLElement* GetElementByPath(const char* path) const;
    KXMLElement* GetElementByPath(KXMLElement* start, const char* path) const;

    // Appends an element under `parent` (the root when null); in an empty
    // document the element becomes the root and `parent` must be null.
    KXMLElement* AddElement(KXMLElement* parent, const char* name, const char* data,
                            const char* const* attributes = nullptr);

    // The parser's message for the last error, or this model's own (nesting, size,
    // memory); empty after success.
    CStr GetErrorString() const;
    // Throws code 10 "xXMLParseFailed" with `what` and the error text when the
    // last parse failed.
    void ThrowIfParseFailed(int status, const char* what) const;

    static CStr EscapeXMLData(const char* text);

    // Parser callbacks (expat's user data is the document).
    void OnStartElement(const char* name, const char** attributes);
    void OnEndElement(const char* name);
    void OnCharacterData(const char* text, int length);

    // Services of the elements.
    BlockAllocator& Arena() { return arena; }
    const char* Intern(const char* name) { return interner.GetString(name, arena); }
    const char* CopyText(const char* text);  // arena copy; "" for null
    void* AllocNode(size_t size);            // arena memory; throws when exhausted

private:
    void DiscardTree();
    void FreeParser();
    int Feed(const char* text, size_t length, bool final);
    int FeedParser(const char* text, size_t length, bool final);
    void Fail(const char* reason);
    void StopForException(const char* file, int line) noexcept;
    void ReportReplacedReferences() const;
    void CommitData(KXMLElement* element, std::string& pending);
    void CommitOpenElements();

    BlockAllocator arena;            // every element, attribute, text and name
    StringDeDuper interner;          // element and attribute names, once each
    KXMLElement* root = nullptr;     // the tree, or null
    XML_Parser parser = nullptr;     // open between StartParse and EndParse (or until the next parse after a failure)
    KXMLElement* current = nullptr;  // innermost open element while parsing
    int depth = 0;                   // open elements while parsing (the depth of `current`)
    std::vector<std::string> pendingData;                     // character data of each open element, by depth - 1;
                                                              // stored in the arena when the element ends
    int lastError = 0;                                        // expat's error code of the last step, 0 after success
    CStr ownError;                                            // this model's reason for a failed parse, else empty
    bool failed = false;                                      // the open parse has failed; further pieces are ignored
    uint64_t inputSize = 0;                                   // bytes fed to the open parse
    uint64_t maxInputSize = DefaultMaxInputSize;              // 0: no limit
    KXMLInputFilter filter;                                   // reference rewriting of the open parse
    KCallbackGuard callbackGuard_{"an XML parser callback"};  // an exception of a callback, until rethrown
};
