/*
 * Loads, saves and changes the boolean and integer settings, each stored as a number in one child
 * element. Set marks an item modified only on a real change, while a load takes the modified state
 * from the element.
 */
#include "configuration/ConfigBool.h"
#include "configuration/ConfigInt.h"
#include "foundation/CStr.h"
#include "foundation/KXMLDoc.h"

void ConfigBool::Set(bool newValue) {
    if (value == newValue) return;
    value = newValue;
    modified = true;
}

void ConfigBool::LoadFromXML(KXMLElement* parent, const char* /*key*/, int /*flags*/) {
    KXMLElement* element = FindElement(parent);
    // With no element, the value and the modified state both stay as they were, so a default
    // survives the load.
    if (element == nullptr) return;
    // Only the number 1 reads as true; 0, 2 or -1 all give false.
    value = ParseInt32(element->GetData()) == 1;
    modified = LoadModifiedFromXML(element);
}

void ConfigBool::SaveToXML(KXMLElement* parent, const char* /*key*/) {
    parent->AddChild(name, value ? "1" : "0", GetXMLAttributes());
}

void ConfigInt::Set(int newValue) {
    if (value == newValue) return;
    value = newValue;
    modified = true;
}

void ConfigBase::LoadNumber(KXMLElement* parent, int& number) {
    KXMLElement* element = FindElement(parent);
    if (element == nullptr) return;
    number = ParseInt32(element->GetData());
    modified = LoadModifiedFromXML(element);
}

void ConfigBase::SaveNumber(KXMLElement* parent, int number) {
    CStr text;
    text.AddInt(number);
    parent->AddChild(name, text, GetXMLAttributes());
}

void ConfigInt::LoadFromXML(KXMLElement* parent, const char* /*key*/, int /*flags*/) { LoadNumber(parent, value); }

void ConfigInt::SaveToXML(KXMLElement* parent, const char* /*key*/) { SaveNumber(parent, value); }
