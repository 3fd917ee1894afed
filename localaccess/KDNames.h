#pragma once
// Checks of names and paths that reach an online disk from the WebDAV view.

// A name that must never be created: empty, "." or "..", or holding "/".
bool IsRefusedName(const char* name);
// A path with a component that IsRefusedName refuses (the root "" is not).
bool HasRefusedComponent(const char* path);
