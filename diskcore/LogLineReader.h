#pragma once
// LogLineReader: reads a log file through the file seam one line at a time,
// the way the logs have always been read: a line longer than 1023 characters
// comes as several pieces, each judged on its own.
//
// Ownership: borrows the descriptor. Thread safety: one thread at a time.
// Failures: a read error ends the file early (the pieces read before stay).

#include <cstddef>
#include <vector>

class LogLineReader {
public:
    static constexpr size_t kMaxPiece = 1023;  // characters of one piece, line end included

    explicit LogLineReader(int fd);

    // The next piece, NUL-terminated, with its '\n' when it has one; null at
    // the end. Valid until the next call.
    const char* Next();

private:
    int fd_;                    // the file read
    std::vector<char> buffer_;  // read ahead
    size_t start_ = 0;          // first unread byte of buffer_
    size_t end_ = 0;            // end of the bytes read into buffer_
    bool atEnd_ = false;        // the file gave everything it has
    char saved_ = 0;            // the byte the last piece's terminator replaced
    bool held_ = false;         // saved_ is to be put back
};
