// Owning wrappers for the Signal library's reference-counted objects and buffers.
#pragma once

#include <signal/signal_protocol.h>

#include <utility>

#include "pellix/util/bytes.h"

namespace pellix::signal {

// One reference to a library object (anything whose first member is signal_type_base), dropped on destruction.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the library's out-parameters; drops what was held before.
  T** out() {
    Reset();
    return &p_;
  }
  void Reset(T* adopted = nullptr) {
    if (p_ != nullptr) signal_type_unref(reinterpret_cast<signal_type_base*>(p_));
    p_ = adopted;
  }

 private:
  T* p_ = nullptr;
};

// A library byte buffer; its bytes are wiped when it is freed, since many hold key material.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(signal_buffer* adopted) : b_(adopted) {}
  Buffer(Buffer&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      signal_buffer_bzero_free(b_);
      b_ = std::exchange(other.b_, nullptr);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { signal_buffer_bzero_free(b_); }

  signal_buffer* get() const { return b_; }
  signal_buffer** out() {
    signal_buffer_bzero_free(b_);
    b_ = nullptr;
    return &b_;
  }
  // Hands the buffer to a library call that takes ownership.
  signal_buffer* release() { return std::exchange(b_, nullptr); }
  ByteView view() const {
    if (b_ == nullptr) return {};
    return {signal_buffer_data(b_), signal_buffer_len(b_)};
  }
  Bytes bytes() const {
    auto v = view();
    return Bytes(v.begin(), v.end());
  }

 private:
  signal_buffer* b_ = nullptr;
};

// A new library buffer holding a copy of `data`.
inline signal_buffer* NewBuffer(ByteView data) { return signal_buffer_create(data.data(), data.size()); }

}  // namespace pellix::signal
