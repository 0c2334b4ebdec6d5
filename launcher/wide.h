// Texts for the Windows calls: UTF-8 inside the program, NUL-terminated UTF-16 at the call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

// A text converted to UTF-16 with its terminating zero. It owns its buffer, so c_str() stays
// valid for as long as the object lives: keep it alive across the call it is passed to. A text
// that holds a zero character has no UTF-16 form (a Windows call would see it cut short), and
// then c_str() is null.
class wideText {
  public:
    const char16_t* c_str() const noexcept { return ok_ ? text_.c_str() : nullptr; }
    explicit operator bool() const noexcept { return ok_; }
    // The units before the terminating zero.
    std::u16string_view view() const noexcept { return text_; }

  private:
    friend wideText wide(std::string_view text);
    std::u16string text_;
    bool ok_ = false;
};

wideText wide(std::string_view text);

} // namespace launcher
