// SPDX-License-Identifier: Apache-2.0
// Windows::Foundation::Collections: the collection interfaces the rim uses
// (IIterable, IIterator, IKeyValuePair, IMap, IPropertySet), and a standard
// range over any IIterable: `for (auto pair : *map)`.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. The
// interfaces hold no lock; the implementing class says which threads may call.
#pragma once

#include <cstddef>
#include <iterator>

#include "shim/Platform.h"

namespace Windows::Foundation::Collections {

template <class T>
class IIterator : public virtual Platform::Object {
  public:
    // The item at the position; raises OutOfBoundsException past the end.
    virtual T Current() = 0;
    virtual bool HasCurrent() = 0;
    // Steps on; returns whether there is an item there.
    virtual bool MoveNext() = 0;
};

template <class T>
class IIterable : public virtual Platform::Object {
  public:
    // A new iterator at the first item.
    virtual Platform::Ref<IIterator<T>> First() = 0;
};

template <class K, class V>
class IKeyValuePair : public virtual Platform::Object {
  public:
    virtual K Key() = 0;
    virtual V Value() = 0;
};

template <class K, class V>
class IMap : public IIterable<Platform::Ref<IKeyValuePair<K, V>>> {
  public:
    virtual unsigned int Size() = 0;
    // The value of key; raises OutOfBoundsException when the key is missing.
    virtual V Lookup(K key) = 0;
    virtual bool HasKey(K key) = 0;
    // Sets the value of key; returns true when it replaced an existing value.
    virtual bool Insert(K key, V value) = 0;
    // Removes key; raises OutOfBoundsException when the key is missing.
    virtual void Remove(K key) = 0;
    virtual void Clear() = 0;
};

// A map from string keys to values of several kinds (the change notification
// of the platform's property sets is not modelled). The implementing class
// says which kinds of values it takes.
class IPropertySet : public IMap<Platform::Ref<Platform::String>, Platform::Ref<Platform::Object>> {
};

// An input iterator over an IIterator; the default one is the end.
template <class T>
class IterableIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = T;

    IterableIterator() = default;
    explicit IterableIterator(Platform::Ref<IIterator<T>> at) : at_(std::move(at)) {
        if (at_ && !at_->HasCurrent()) {
            at_ = nullptr;
        }
    }

    T operator*() const { return at_->Current(); }
    IterableIterator& operator++() {
        if (!at_->MoveNext()) {
            at_ = nullptr;
        }
        return *this;
    }
    bool operator==(const IterableIterator& other) const { return at_ == other.at_; }
    bool operator!=(const IterableIterator& other) const { return at_ != other.at_; }

  private:
    Platform::Ref<IIterator<T>> at_;
};

template <class T>
IterableIterator<T> begin(IIterable<T>& iterable) {
    return IterableIterator<T>(iterable.First());
}

template <class T>
IterableIterator<T> end(IIterable<T>&) {
    return IterableIterator<T>();
}

}  // namespace Windows::Foundation::Collections
