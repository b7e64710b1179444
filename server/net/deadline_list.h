#pragma once

// Connections in the order of their deadlines: every connection in one list
// waits the same span, so arrival order is deadline order, and the head is
// always the first to expire. T carries prev, next and list (a
// DeadlineList<T>*, the one it is in, if any).
template <typename T>
struct DeadlineList {
    T* head = nullptr;
    T* tail = nullptr;
};

template <typename T>
void DeadlineAppend(DeadlineList<T>* list, T* c) {
    c->prev = list->tail;
    c->next = nullptr;
    if (list->tail != nullptr)
        list->tail->next = c;
    else
        list->head = c;
    list->tail = c;
    c->list = list;
}

// Takes c out of whichever list holds it; nothing when it is in none.
template <typename T>
void DeadlineRemove(T* c) {
    DeadlineList<T>* list = c->list;
    if (list == nullptr) return;
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        list->head = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
    else
        list->tail = c->prev;
    c->prev = c->next = nullptr;
    c->list = nullptr;
}
