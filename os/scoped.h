// One owner for a value that must be released: a handle, a descriptor, a library object.
#pragma once

#include "os/invariant.h"

#include <utility>

namespace os {

// What a scoped value needs to know about its kind: the value that holds nothing, and how to
// release one that does. freedBy covers the usual case, where T{} (a null pointer) holds
// nothing and one function releases.
template <class T, auto Release> struct freedBy {
    static constexpr T invalid() { return T{}; }
    static void release(T v) { (void)Release(v); }
};

// A move-only owner of one value of T: released by Traits::release when the owner goes or is
// given another value, unless it is Traits::invalid().
template <class T, class Traits> class scoped {
  public:
    scoped() = default;
    explicit scoped(T v) noexcept : v_(v) {}
    scoped(scoped&& o) noexcept : v_(o.release()) {}
    scoped& operator=(scoped&& o) noexcept {
        reset(o.release());
        return *this;
    }
    scoped(const scoped&) = delete;
    scoped& operator=(const scoped&) = delete;
    ~scoped() { reset(); }

    T get() const { return v_; }
    bool valid() const { return v_ != Traits::invalid(); }
    explicit operator bool() const { return valid(); }

    // Releases the value held and holds v instead. Given the value it holds already, it would
    // release what it goes on holding: a fault of the caller's, checked in debug builds.
    void reset(T v = Traits::invalid()) noexcept {
        os::invariant(v == Traits::invalid() || v != v_, "scoped reset to the value it holds");
        const T old = std::exchange(v_, v);
        if (old != Traits::invalid()) Traits::release(old);
    }
    // Gives the value up without releasing it; the owner then holds nothing.
    [[nodiscard]] T release() noexcept { return std::exchange(v_, Traits::invalid()); }
    // For a C call that makes the value through a pointer: releases what is held and hands out
    // the place to write the new value to.
    T* out() noexcept {
        reset();
        return &v_;
    }

  private:
    T v_ = Traits::invalid();
};

} // namespace os
