#include "safe_sentences.hpp"

#include <iostream>
#include <string_view>

#include "capture/clean_text.hpp"

namespace nira::listen {

namespace {

// How many bytes at the end of `text` start a UTF-8 character whose rest has not come yet.
std::size_t unfinishedTail(std::string_view text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto b = static_cast<unsigned char>(text[text.size() - back]);
        if ((b & 0xC0U) == 0x80U) {
            continue;  // a continuation byte: the lead is further back
        }
        const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

SafeSentences::~SafeSentences() {
    pass(true);
    to_->pubsync();
}

SafeSentences::int_type SafeSentences::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    pending_ += traits_type::to_char_type(c);
    if (c == '\n') {
        pass(false);
    }
    return c;
}

std::streamsize SafeSentences::xsputn(const char* s, std::streamsize n) {
    pending_.append(s, static_cast<std::size_t>(n));
    pass(false);
    return n;
}

int SafeSentences::sync() {
    pass(false);
    return to_->pubsync();
}

void SafeSentences::pass(bool all) {
    const std::size_t keep = all ? 0 : unfinishedTail(pending_);
    const std::string shown =
        capture::shownInSentence(std::string_view(pending_).substr(0, pending_.size() - keep));
    to_->sputn(shown.data(), static_cast<std::streamsize>(shown.size()));
    pending_.erase(0, pending_.size() - keep);
}

void guardStandardError() {
    // Never destroyed: standard error is flushed after every static object is gone.
    static auto* const guard = new SafeSentences(std::cerr.rdbuf());
    std::cerr.rdbuf(guard);
}

}  // namespace nira::listen
