// Whole stores and loads of the GPS record's members. The reader thread
// writes the record while the report thread reads it, with no lock: every
// member is stored and loaded in one indivisible access, so no value is
// ever half from one sentence and half from the next.
#pragma once

// The reader as of d3635ed, kept as the benchmark baseline.
namespace baseline {

template <typename T>
inline void StoreWhole(T* member, T value) {
    __atomic_store(member, &value, __ATOMIC_RELAXED);
}

template <typename T>
inline T LoadWhole(const T* member) {
    T value;
    __atomic_load(member, &value, __ATOMIC_RELAXED);
    return value;
}

}  // namespace baseline
