// Ownership helpers of the house library: an owning pointer with an owner flag, containers
// whose destructor deletes their pointers, a fixed-size heap array and a stdio close guard.
//
// None of these is copied while owning; ownership moves only by an explicit hand-over of the
// pointer (release). They keep no shared state: a single instance is used by one thread at a
// time, and a list handed between threads travels as the pointer of an xq_ptr.
#pragma once

#include <cstdio>
#include <cstdint>
#include <string>

namespace xqKIT {

// Owning pointer. With the owner flag set (fixed at construction) the object is deleted with
// the xq_ptr; with it cleared the object is only referenced. Nothing derives from it, so its
// destructor is not virtual: a signal holds several of these, and a table pointer in each would
// cost 8 bytes a piece on every signal of a large configuration.
template <class T>
class xq_ptr {
public:
  explicit xq_ptr(T* p = nullptr, bool owner = true) : p_(p), owner_(owner ? 1 : 0) {}
  ~xq_ptr() {
    if (p_ != nullptr && owner_ != 0) delete p_;
  }
  xq_ptr(const xq_ptr&) = delete;
  xq_ptr& operator=(const xq_ptr&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool owner() const { return owner_ != 0; }

  // Hands the object over: returns it and leaves this pointer empty.
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

private:
  T* p_;
  uint8_t owner_;
};

// A standard sequence of pointers (list or vector) that owns its elements: the destructor
// deletes every non-null element in container order, then empties the container.
template <class C>
class xq_ptr_set : public C {
public:
  xq_ptr_set() = default;
  xq_ptr_set(const xq_ptr_set&) = delete;
  xq_ptr_set& operator=(const xq_ptr_set&) = delete;
  virtual ~xq_ptr_set() { clear_owned(); }

  // Deletes every element and empties the container (the destructor's work, on demand).
  void clear_owned() {
    for (auto* p : *this) delete p;
    C::clear();
  }
};

// A standard ordered map whose mapped values are owned pointers: the destructor deletes every
// non-null value in key order, then empties the map. Keys are plain values.
template <class M>
class xq_ptr_map : public M {
public:
  xq_ptr_map() = default;
  xq_ptr_map(const xq_ptr_map&) = delete;
  xq_ptr_map& operator=(const xq_ptr_map&) = delete;
  virtual ~xq_ptr_map() { clear_owned(); }

  void clear_owned() {
    for (auto& kv : *this) delete kv.second;
    M::clear();
  }
};

// An optional text held on the heap: one pointer while it is absent, for the fields that most
// objects of a kind leave empty (a signal's reserve or class name), where an inline text would
// cost its full size on every object.
class xq_opt_text {
public:
  xq_opt_text() = default;
  ~xq_opt_text() { delete p_; }
  xq_opt_text(const xq_opt_text&) = delete;
  xq_opt_text& operator=(const xq_opt_text&) = delete;

  xq_opt_text& operator=(const std::string& text) {
    if (p_ != nullptr) {
      *p_ = text;
    } else {
      p_ = new std::string(text);
    }
    return *this;
  }
  void reset() {
    delete p_;
    p_ = nullptr;
  }
  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  // The text; only while present.
  const std::string& operator*() const { return *p_; }
  const std::string* operator->() const { return p_; }
  // The text, or null while absent.
  const std::string* get() const { return p_; }
  std::string value_or(const std::string& absent) const { return p_ != nullptr ? *p_ : absent; }

private:
  std::string* p_ = nullptr;
};

// Fixed-size heap array of char or unsigned char for scratch space. The elements are not
// initialised; a count of 0 allocates nothing. unit is the item size used when the whole buffer
// is written with stdio.
template <class T>
class xq_buff {
public:
  explicit xq_buff(int32_t n) : data(n > 0 ? new T[n] : nullptr), count(n > 0 ? n : 0) {}
  virtual ~xq_buff() { delete[] data; }
  xq_buff(const xq_buff&) = delete;
  xq_buff& operator=(const xq_buff&) = delete;

  T* data;
  int32_t count;
  uint32_t unit = 1;
};

// Closes the stdio file held by the referenced variable when the scope closes; the variable may
// change after the guard was made (the guard closes what it holds then) and may be null.
class xq_fclose_guard {
public:
  explicit xq_fclose_guard(FILE*& f) : f_(f) {}
  ~xq_fclose_guard() {
    if (f_ != nullptr) {
      std::fclose(f_);
      f_ = nullptr;
    }
  }
  xq_fclose_guard(const xq_fclose_guard&) = delete;
  xq_fclose_guard& operator=(const xq_fclose_guard&) = delete;

private:
  FILE*& f_;
};

}  // namespace xqKIT
