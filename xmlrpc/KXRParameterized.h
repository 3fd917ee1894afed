#pragma once
// KXRParameterized: the common base of calls and responses. It builds the
// document text while named parameters are added, and answers typed look-ups
// by exact parameter name in a received document.
//
// Writing: StartParams once, AddParam per parameter in order, EndParams once.
// Names are inserted as given (callers pass plain names); texts are escaped.
// Reading: the "params" element of a parsed document is the parameter source;
// getters find the first "param" child whose "name" attribute equals the name.
//
// Ownership: owns its parsed document, the positional values and the text.
// Thread safety: none. Failures (KDException): 88 "xNotSupported" for a null
// text or object (the text is left unchanged); 90 "xAssertFailed" when no
// source is set; 10 "xXMLParseFailed" for a missing parameter, a parameter
// without "value" or a value of the wrong form.

#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KXMLDoc.h"
#include "xmlrpc/KXRValueArray.h"

class KXMLElement;
class KXRDirectlySerializable;
class KXRSerializable;
class KXRStruct;
class KXRValue;

class KXRParameterized {
public:
    KXRParameterized() = default;
    virtual ~KXRParameterized() = default;
    KXRParameterized(const KXRParameterized&) = delete;
    KXRParameterized& operator=(const KXRParameterized&) = delete;

    virtual void StartParams();  // "<params>" the first time only
    virtual void EndParams();    // "</params>" the first time only

    void AddParam(const char* name, int value);
    void AddParam(const char* name, int64_t value);
    void AddParam(const char* name, bool value);
    void AddParam(const char* name, double value);
    void AddParam(const char* name, const char* text);
    void AddParam(const char* name, const CStr& text) { AddParam(name, text.GetString()); }
    void AddParamRaw(const char* name, const char* xml);  // value XML inserted unchanged
    void AddParam(const char* name, const KXRValue* value);
    void AddParam(const char* name, const KXRStruct* value);
    void AddParam(const char* name, const KXRDirectlySerializable* object);
    void AddParam(const char* name, const KXRSerializable* object);

    // Requires an element named exactly "params" (10 "Expected params element.").
    void SetXmlParamSource(KXMLElement* params);
    KXMLElement* GetXmlParamSource() const { return paramSource_; }
    // The "value" element of the first parameter of that name.
    KXMLElement* GetElementForParamByName(const char* name) const;

    bool GetBoolParam(const char* name) const;
    int GetIntParam(const char* name) const;
    int64_t GetInt64Param(const char* name) const;
    double GetDoubleParam(const char* name) const;
    CStr GetStringParam(const char* name) const;
    std::unique_ptr<KXRValue> GetValueParam(const char* name) const;
    void GetObjectParam(const char* name, KXRDirectlySerializable* object) const;
    KXRSerializable* GetObjectParam(const char* name, KXRSerializable* object) const;
    // False without a source or without such a parameter; a parameter without
    // "value" fails with 10.
    bool ContainsParam(const char* name) const;

    // Replaces the positional values with one value per child element.
    void DeserializeParameters(const KXMLElement* params);
    const KXRValueArray& PositionalParams() const { return positional_; }

    const CStr& GetText() const { return text_; }
    KXMLDoc& Document() { return document_; }

protected:
    // The parameter's opening up to and including "<value>".
    void OpenParam(CStr& out, const char* name) const;
    static void CloseParam(CStr& out);
    // Appends one parameter whose value `write(text)` appends; a failure
    // leaves the text as it was.
    template <class Write>
    void WriteParam(const char* name, Write&& write);
    template <class Object>
    void WriteObjectParam(const char* name, const Object* object);

    CStr text_;                           // the document being built
    KXMLDoc document_;                    // a parsed received document
    KXMLElement* paramSource_ = nullptr;  // its "params" element, or null
    KXRValueArray positional_;            // values read by DeserializeParameters
    bool paramsStarted_ = false;          // "<params>" written
    bool paramsEnded_ = false;            // "</params>" written
};
