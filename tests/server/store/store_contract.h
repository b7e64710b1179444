// What store.h promises, checked on each backend alike: store_contract.cpp
// holds the tests, and each backend's test program runs them on a fresh
// store of its kind by instantiating StoreContract with its ContractBackend.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "server/store/store.h"
#include "tests/server/store/make_position.h"

// One store for one test: made empty, removed afterwards.
struct ContractBackend {
    virtual ~ContractBackend() = default;
    // Where the store is; opening it again opens the same rows.
    virtual StoreLocation Location() = 0;
    // The first number of `sql`'s first row, through a connection of the
    // test's own (to look behind the store's back).
    virtual int64_t Number(const std::string& sql) = 0;
};

struct ContractBackendKind {
    const char* name;
    ContractBackend* (*make)();  // null when the backend cannot be had
};

class StoreContract : public ::testing::TestWithParam<ContractBackendKind> {
  protected:
    void SetUp() override {
        backend.reset(GetParam().make());
        ASSERT_NE(backend, nullptr);
        store = OpenStore(backend->Location(), 0, &error);
        ASSERT_NE(store, nullptr) << error;
    }
    void TearDown() override { CloseStore(store); }
    void Reopen() {
        CloseStore(store);
        store = OpenStore(backend->Location(), 0, &error);
        ASSERT_NE(store, nullptr) << error;
    }
    void Append(std::vector<Position> positions) { ASSERT_EQ(AppendPositions(store, &positions, &error), 1) << error; }
    std::unique_ptr<ContractBackend> backend;
    Store* store = nullptr;
    std::string error;
};

// Names each instantiated test by its backend ("sqlite", "postgresql").
inline std::string ContractBackendName(const ::testing::TestParamInfo<ContractBackendKind>& info) {
    return info.param.name;
}
inline void PrintTo(const ContractBackendKind& kind, std::ostream* out) { *out << kind.name; }
