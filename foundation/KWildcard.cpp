#include "foundation/KWildcard.h"

#include <cctype>
#include <cstring>
#include <vector>

// The matcher's meaning is a backtracking recursion: at a "*" followed by c,
// try every later text position holding c (stopping after a separator when
// asked) and match the rest of the pattern from there. The same sub-problem
// (star k, text position j) recurs many times in that recursion, so it is
// evaluated once per pair here, bottom-up, one row per star.

namespace {

struct Matcher {
    const char* p;
    size_t plen;
    const char* t;
    size_t tlen;
    bool ignoreCase;
    bool stop;
    char sep;

    bool Equal(char a, char b) const {
        if (a == b) return true;
        return ignoreCase && tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
    }

    // Result of running the pattern from pi against the text from ti up to the
    // next "*" met while text remains.
    enum class Run { Fail, Match, Star };

    Run RunFrom(size_t& pi, size_t& ti) const {  // leaves pi, ti at the star
        while (pi < plen && ti < tlen) {
            char c = p[pi];
            if (c == '*') return Run::Star;
            if (c == '?') {
                if (stop && t[ti] == sep) return Run::Fail;
            } else if (!Equal(c, t[ti])) {
                return Run::Fail;
            }
            ++pi;
            ++ti;
        }
        // Pattern or text ran out: what is left of the pattern must be exactly
        // one "*", or both must be used up.
        if (pi + 1 == plen && p[pi] == '*') return Run::Match;
        return pi == plen && ti == tlen ? Run::Match : Run::Fail;
    }

    // The result of reaching the star at pattern index s with the text at j:
    // try every later position holding the star's literal follower, stopping
    // after a separator when asked. `below[j]` is the result of reaching the
    // next star at j (null when there is none).
    bool AfterStar(size_t s, size_t j, const std::vector<char>* below) const {
        size_t pi = s + 1;
        if (pi == plen) return true;  // a trailing "*" takes the rest
        char c = p[pi];
        for (; j < tlen; ++j) {
            if (Equal(t[j], c) && RestMatches(pi, j, below)) return true;
            if (stop && t[j] == sep) return false;
        }
        return false;
    }

    // The pattern from pi matches the text from j, given the next star's row.
    bool RestMatches(size_t pi, size_t j, const std::vector<char>* below) const {
        Run r = RunFrom(pi, j);
        if (r != Run::Star) return r == Run::Match;
        return below && (*below)[j] != 0;
    }

    bool Match() const {
        size_t pi = 0, ti = 0;
        Run r = RunFrom(pi, ti);
        if (r != Run::Star) return r == Run::Match;
        std::vector<size_t> stars;
        for (size_t i = pi; i < plen; ++i)
            if (p[i] == '*') stars.push_back(i);
        return MatchFromStar(stars, ti);
    }

    bool MatchFromStar(const std::vector<size_t>& stars, size_t start) const {
        size_t count = stars.size();
        if (count == 1) return AfterStar(stars[0], start, nullptr);
        // Rows for stars count-1 .. 1, each over text positions start..tlen;
        // row[j] = result of reaching that star at j.
        std::vector<char> next(tlen + 1, 0), cur(tlen + 1, 0);
        for (size_t k = count; k-- > 1;) {
            size_t s = stars[k];
            const std::vector<char>* below = k + 1 < count ? &next : nullptr;
            if (s + 1 == plen) {
                for (size_t j = start; j <= tlen; ++j) cur[j] = 1;
            } else {
                // Fill right to left so each position reuses the scan of j + 1.
                char c = p[s + 1];
                cur[tlen] = 0;
                for (size_t j = tlen; j-- > start;) {
                    bool here = Equal(t[j], c) && RestMatches(s + 1, j, below);
                    bool onward = !(stop && t[j] == sep) && cur[j + 1] != 0;
                    cur[j] = (here || onward) ? 1 : 0;
                }
            }
            next.swap(cur);
        }
        return AfterStar(stars[0], start, &next);
    }
};

}  // namespace

bool MatchWildcard(const char* pattern, const char* text, bool ignoreCase, bool stopAtSeparator, char separator) {
    if (!pattern) pattern = "";
    if (!text) text = "";
    Matcher m{pattern, strlen(pattern), text, strlen(text), ignoreCase, stopAtSeparator, separator};
    return m.Match();
}
