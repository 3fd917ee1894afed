/*
 * Hands out a log file in pieces that point straight into one read-ahead buffer. Next first undoes
 * the terminator left by the previous call, then looks for a line end among the unread bytes and
 * refills the buffer only when no piece can be cut from them.
 */
#include "diskcore/LogLineReader.h"

#include <cstring>

#include "foundation/FileReadWrite.h"

namespace {
constexpr size_t kReadAhead = 256 * 1024;
}

// One byte beyond the read-ahead holds the terminator of a piece at its end.
LogLineReader::LogLineReader(int fd) : fd_(fd), buffer_(kReadAhead + 1) {}

const char* LogLineReader::Next() {
    // The byte after the last piece was overwritten by its terminator.
    if (held_) {
        buffer_[start_] = saved_;
        held_ = false;
    }
    for (;;) {
        size_t available = end_ - start_;
        // A line of 2500 characters, line end included, comes out as pieces of 1023, 1023 and 454.
        size_t window = available < kMaxPiece ? available : kMaxPiece;
        const char* begin = buffer_.data() + start_;
        const void* newline = memchr(begin, '\n', window);
        size_t take = 0;
        if (newline)
            take = static_cast<const char*>(newline) - begin + 1;
        else if (available >= kMaxPiece || (atEnd_ && available > 0))
            take = window;
        if (take) {
            char* piece = buffer_.data() + start_;
            start_ += take;
            saved_ = buffer_[start_];
            buffer_[start_] = 0;
            held_ = true;
            return piece;
        }
        if (atEnd_) return nullptr;
        // Fewer than 1023 bytes are left here, so moving them to the front always makes room to
        // read.
        memmove(buffer_.data(), begin, available);
        start_ = 0;
        end_ = available;
        ssize_t got = ReadAll(fd_, buffer_.data() + end_, kReadAhead - end_);
        if (got <= 0)
            atEnd_ = true;
        else
            end_ += static_cast<size_t>(got);
        if (got >= 0 && static_cast<size_t>(got) < kReadAhead - available) atEnd_ = true;
    }
}
