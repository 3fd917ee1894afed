/*
 * Moves a text setting between memory and its element, with the DecodeText and EncodeText hooks in
 * between so that a subclass can change the stored form without repeating the load and save steps.
 * Here both hooks pass the text through unchanged.
 */
#include "configuration/ConfigString.h"

#include "foundation/KXMLDoc.h"

void ConfigString::Set(const CStr& text) {
    if (value == text) return;
    value = text;
    modified = true;
}

void ConfigString::LoadFromXML(KXMLElement* parent, const char* key, int /*flags*/) {
    KXMLElement* element = FindElement(parent);
    if (element == nullptr) return;
    value = DecodeText(element->GetData(), key);
    modified = LoadModifiedFromXML(element);
}

void ConfigString::SaveToXML(KXMLElement* parent, const char* key) {
    CStr text = EncodeText(key);
    parent->AddChild(name, text, GetXMLAttributes());
}

CStr ConfigString::DecodeText(const char* text, const char* /*key*/) { return CStr(text); }

CStr ConfigString::EncodeText(const char* /*key*/) const { return value; }
