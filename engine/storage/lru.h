// Recency list: an intrusive doubly linked list whose links live in the
// records it orders, so keeping the order allocates nothing and every move is
// a few pointer stores. Front = most recently used, back = least.
//
// A record carries an lru_link; the list is told where it sits with a
// pointer to member. An unlinked record has both links null and is not at an
// end, so on_list() tells it apart from a linked one, and removing it again
// does nothing. The list guards its own ends: a record is never at the front
// or back unless it is linked there.
#pragma once

#include "engine/storage/assert.h"

template <typename T>
struct lru_link {
  T* newer = nullptr;  // toward the front
  T* older = nullptr;  // toward the back
};

template <typename T, lru_link<T> T::*Link>
struct lru_list {
  T* front = nullptr;
  T* back = nullptr;

  static lru_link<T>& link(T* r) { return r->*Link; }
  static T* newer(const T* r) { return (r->*Link).newer; }
  static T* older(const T* r) { return (r->*Link).older; }

  void clear() { front = back = nullptr; }
  bool on_list(const T* r) const {
    const lru_link<T>& l = r->*Link;
    return l.newer != nullptr || l.older != nullptr || front == r;
  }

  // r must not be on the list (its links null).
  void push_front(T* r) {
    lru_link<T>& l = link(r);
    KV_ASSERT(!on_list(r));
    l.newer = nullptr;
    l.older = front;
    if (front)
      link(front).newer = r;
    else
      back = r;
    front = r;
  }
  void push_back(T* r) {
    lru_link<T>& l = link(r);
    KV_ASSERT(!on_list(r));
    l.older = nullptr;
    l.newer = back;
    if (back)
      link(back).older = r;
    else
      front = r;
    back = r;
  }
  // Harmless for a record not on the list.
  void remove(T* r) {
    lru_link<T>& l = link(r);
    if (l.newer)
      link(l.newer).older = l.older;
    else if (front == r)
      front = l.older;
    if (l.older)
      link(l.older).newer = l.newer;
    else if (back == r)
      back = l.newer;
    l.newer = l.older = nullptr;
  }
  void move_to_front(T* r) {
    if (front == r) return;
    remove(r);
    push_front(r);
  }
  void move_to_back(T* r) {
    if (back == r) return;
    remove(r);
    push_back(r);
  }
};
