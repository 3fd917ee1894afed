// Parsing of KXMLDoc: the expat parser, its callbacks and the limits on text
// from outside.
#include <climits>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KXMLDoc.h"

namespace {

// expat hands pieces to the parser as int lengths.
constexpr size_t kMaxParserPiece = 1u << 30;

void XMLCALL StartHandler(void* userData, const XML_Char* name, const XML_Char** attributes) {
    static_cast<KXMLDoc*>(userData)->OnStartElement(name, attributes);
}

void XMLCALL EndHandler(void* userData, const XML_Char* name) { static_cast<KXMLDoc*>(userData)->OnEndElement(name); }

void XMLCALL CharacterHandler(void* userData, const XML_Char* text, int length) {
    static_cast<KXMLDoc*>(userData)->OnCharacterData(text, length);
}

// A text of the arena with the mapped control bytes restored, in place.
void RestoreControls(KXMLString& text) {
    if (text.Len() <= 0) return;
    char* p = const_cast<char*>(text.GetString());
    size_t length = RestoreMappedControls(p, static_cast<size_t>(text.Len()));
    p[length] = '\0';
    text.SetValue(p, static_cast<int32_t>(length));
}

}  // namespace

void KXMLDoc::FreeParser() {
    if (parser) XML_ParserFree(parser);
    parser = nullptr;
}

void KXMLDoc::StartParse(bool namespaceAware) {
    FreeParser();
    DiscardTree();
    depth = 0;
    lastError = 0;
    ownError.Empty();
    failed = false;
    callbackGuard_.Clear();
    inputSize = 0;
    filter.Reset();
    // With NUL as separator expat joins namespace URI and local name directly.
    parser = namespaceAware ? XML_ParserCreateNS(nullptr, '\0') : XML_ParserCreate(nullptr);
    if (!parser) KD_THROW_MSG(xFailed, "out of memory for an XML parser");
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, StartHandler, EndHandler);
    XML_SetCharacterDataHandler(parser, CharacterHandler);
}

void KXMLDoc::Fail(const char* reason) {
    if (failed) return;
    failed = true;
    ownError = reason;
    if (parser) XML_StopParser(parser, XML_FALSE);
}

// Inside a callback: keeps the exception being handled for FeedParser to
// rethrow once expat has returned, and stops the parser.
void KXMLDoc::StopForException(const char* file, int line) noexcept {
    callbackGuard_.Keep(file, line);
    try {
        const KDException* e = callbackGuard_.Exception();
        Fail(e ? e->message.GetString() : "out of memory");
    } catch (...) {
        failed = true;
        if (parser) XML_StopParser(parser, XML_FALSE);
    }
}

// An element's character data arrives in many pieces, interleaved with its
// children; it is gathered per open element and stored once when the element
// ends, so long mixed content costs linear time.
void KXMLDoc::CommitData(KXMLElement* element, std::string& pending) {
    if (!pending.empty()) {
        element->SetCharacterData(pending.data(), static_cast<int>(pending.size()));
        pending.clear();
    }
    if (filter.MappedControls()) RestoreControls(element->data);
}

// Keeps the data of the elements still open when a parse stops.
void KXMLDoc::CommitOpenElements() {
    int level = depth;
    for (KXMLElement* e = current; e && level > 0; e = e->parent, --level) {
        try {
            CommitData(e, pendingData[static_cast<size_t>(level - 1)]);
        } catch (...) {
            // Out of memory: the element keeps what it had.
        }
    }
}

int KXMLDoc::FeedParser(const char* text, size_t length, bool final) {
    do {
        size_t piece = length < kMaxParserPiece ? length : kMaxParserPiece;
        bool last = piece == length;
        if (XML_Parse(parser, text, static_cast<int>(piece), final && last) != XML_STATUS_OK) {
            lastError = XML_GetErrorCode(parser);
            failed = true;
            CommitOpenElements();
            callbackGuard_.RethrowIfCaught();
            return 0;
        }
        text += piece;
        length -= piece;
    } while (length > 0);
    lastError = 0;
    return 1;
}

int KXMLDoc::Feed(const char* text, size_t length, bool final) {
    if (!parser || failed) return 0;
    inputSize += length;
    if (maxInputSize && inputSize > maxInputSize) {
        Fail(CStr::FormatStatic("XML text larger than %lu bytes", maxInputSize));
        lastError = XML_ERROR_ABORTED;
        CommitOpenElements();
        return 0;
    }
    KXMLInputFilter::View view = filter.Feed(text ? text : "", length, final);
    return FeedParser(view.data, view.length, final);
}

int KXMLDoc::ContinueParse(const char* text) { return ContinueParse(text, text ? strlen(text) : 0); }

int KXMLDoc::ContinueParse(const char* text, size_t length) {
    if (!parser || failed) return 0;
    if (!text || length == 0) return 1;
    return Feed(text, length, false);
}

int KXMLDoc::EndParse() {
    if (!parser) return 0;
    int status = Feed("", 0, true);
    FreeParser();
    pendingData.clear();
    ReportReplacedReferences();
    return status;
}

int KXMLDoc::ParseDocument(const char* text, bool namespaceAware) {
    return ParseDocument(text, text ? strlen(text) : 0, namespaceAware);
}

int KXMLDoc::ParseDocument(const char* text, size_t length, bool namespaceAware) {
    StartParse(namespaceAware);
    int status = Feed(text, length, false);
    if (status) return EndParse();
    if (kelvorDebugLevel.load() > 2) {
        ExternDebugPrint("XML Parse failed: %s", GetErrorString());
    }
    return 0;
}

void KXMLDoc::ReportReplacedReferences() const {
    int replaced = filter.ReplacedReferences();
    if (replaced == 0 || kelvorDebugLevel.load() <= 2) return;
    ExternDebugPrint("XML text held %d references to characters XML does not allow; read as U+FFFD", replaced);
}

CStr KXMLDoc::GetErrorString() const {
    if (ownError.NotEmpty()) return ownError;
    if (lastError == 0) return CStr();
    return CStr(XML_ErrorString(static_cast<XML_Error>(lastError)));
}

void KXMLDoc::ThrowIfParseFailed(int status, const char* what) const {
    if (status) return;
    KD_THROW(xXMLParseFailed, "%s: %s", what ? what : "XML text", GetErrorString());
}

// The callbacks run inside expat: nothing may propagate through it, so every
// failure stops the parser; an exception is kept and rethrown by FeedParser.
void KXMLDoc::OnStartElement(const char* name, const char** attributes) {
    if (failed) return;
    if (depth >= MaxDepth) {
        Fail("XML elements nested deeper than 1000 levels");
        return;
    }
    try {
        auto* element = new (this) KXMLElement(this, current, name, nullptr, attributes);
        if (filter.MappedControls()) {
            for (KXMLAttribute* a = element->attributeList.GetFirst(); a; a = a->next[0]) RestoreControls(a->value);
        }
        if (pendingData.size() <= static_cast<size_t>(depth)) pendingData.resize(static_cast<size_t>(depth) + 1);
        pendingData[static_cast<size_t>(depth)].clear();
        if (current) {
            current->childList.PutRear(element);
        } else if (!root) {
            root = element;
        }
        current = element;
        ++depth;
    } catch (...) {
        StopForException(__FILE__, __LINE__);
    }
}

void KXMLDoc::OnEndElement(const char*) {
    if (failed || !current) return;
    try {
        CommitData(current, pendingData[static_cast<size_t>(depth - 1)]);
    } catch (...) {
        StopForException(__FILE__, __LINE__);
        return;
    }
    current = current->parent;
    --depth;
}

void KXMLDoc::OnCharacterData(const char* text, int length) {
    if (failed || !current || length <= 0) return;
    std::string& pending = pendingData[static_cast<size_t>(depth - 1)];
    if (pending.size() + static_cast<size_t>(length) >= static_cast<size_t>(INT32_MAX)) {
        Fail("XML character data too long");
        return;
    }
    try {
        pending.append(text, static_cast<size_t>(length));
    } catch (...) {
        StopForException(__FILE__, __LINE__);
    }
}
