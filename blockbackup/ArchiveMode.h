/*
 * Names the states of an archive: closed, reading or writing.
 */
#pragma once

struct ArchiveMode {
    enum Type { Closed = 0, Read = 1, Write = 2 };
};
