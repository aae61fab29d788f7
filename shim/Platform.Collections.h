// SPDX-License-Identifier: Apache-2.0
// Platform::Collections::Map, the ordered map behind IMap<K, V>.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. Keys are
// kept in the order of C (std::less<K>; String^ keys in ordinal order, with an
// absent key equal to the empty one). Like the platform's, a Map holds no lock:
// one thread at a time, or the owner's lock around every call. Iteration walks
// a snapshot taken by First(): later changes do not reach an iterator already
// made (the platform instead fails such an iterator).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "shim/Platform.h"
#include "shim/Windows.Foundation.Collections.h"

namespace Platform {

namespace Details {

template <class K, class V>
class KeyValuePair final : public Windows::Foundation::Collections::IKeyValuePair<K, V> {
  public:
    KeyValuePair(K key, V value) : key_(std::move(key)), value_(std::move(value)) {}
    K Key() override { return key_; }
    V Value() override { return value_; }

  private:
    const K key_;
    const V value_;
};

template <class T>
class SnapshotIterator final : public Windows::Foundation::Collections::IIterator<T> {
  public:
    explicit SnapshotIterator(std::vector<T> items) : items_(std::move(items)) {}
    T Current() override {
        if (at_ >= items_.size()) {
            throw OutOfBoundsException();
        }
        return items_[at_];
    }
    bool HasCurrent() override { return at_ < items_.size(); }
    bool MoveNext() override {
        if (at_ < items_.size()) {
            ++at_;
        }
        return at_ < items_.size();
    }

  private:
    const std::vector<T> items_;
    std::size_t at_ = 0;
};

}  // namespace Details

namespace Collections {

template <class K, class V, class C = std::less<K>>
class Map final : public Windows::Foundation::Collections::IMap<K, V> {
  public:
    using Pair = Windows::Foundation::Collections::IKeyValuePair<K, V>;
    using Iterator = Windows::Foundation::Collections::IIterator<Ref<Pair>>;

    Map() = default;
    explicit Map(const C& compare) : items_(compare) {}

    unsigned int Size() override { return static_cast<unsigned int>(items_.size()); }

    V Lookup(K key) override {
        auto found = items_.find(key);
        if (found == items_.end()) {
            throw OutOfBoundsException();
        }
        return found->second;
    }

    bool HasKey(K key) override { return items_.find(key) != items_.end(); }

    bool Insert(K key, V value) override {
        auto found = items_.find(key);
        if (found != items_.end()) {
            found->second = std::move(value);
            return true;
        }
        items_.emplace(std::move(key), std::move(value));
        return false;
    }

    void Remove(K key) override {
        auto found = items_.find(key);
        if (found == items_.end()) {
            throw OutOfBoundsException();
        }
        items_.erase(found);
    }

    void Clear() override { items_.clear(); }

    Ref<Iterator> First() override {
        std::vector<Ref<Pair>> pairs;
        pairs.reserve(items_.size());
        for (const auto& item : items_) {
            pairs.push_back(ref_new<Details::KeyValuePair<K, V>>(item.first, item.second));
        }
        return ref_new<Details::SnapshotIterator<Ref<Pair>>>(std::move(pairs));
    }

  private:
    std::map<K, V, C> items_;
};

}  // namespace Collections

}  // namespace Platform
