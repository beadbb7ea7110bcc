#pragma once
// Standard error as the operator's terminal and the system journal take it: whatever a sentence
// quotes (a list's bad ID, a prefix, a path) cannot clear, colour or retitle the screen.
#include <streambuf>
#include <string>

namespace nira::listen {

// A stream buffer in front of another: control characters and bytes that are no UTF-8 go on
// as \xNN. A UTF-8 character split between two writes is held until its end comes.
class SafeSentences final : public std::streambuf {
  public:
    explicit SafeSentences(std::streambuf* to) : to_(to) {}
    ~SafeSentences() override;
    SafeSentences(const SafeSentences&) = delete;
    SafeSentences& operator=(const SafeSentences&) = delete;

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

  private:
    void pass(bool all);
    std::streambuf* to_;
    std::string pending_;
};

// Puts SafeSentences in front of standard error for the rest of the program.
void guardStandardError();

}  // namespace nira::listen
