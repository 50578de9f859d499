#pragma once

// The behaviours every NoteStore backend keeps, as one table of cases
// (note_store_test.cpp) that each backend's test instantiates with a way to
// open a fresh, empty store of its kind.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "store/note_store.h"

namespace server {

// A fresh store under test, plus what the cases need beside the interface.
struct StoreUnderTest {
  std::unique_ptr<NoteStore> store;
  // Opens a second store on the same database, as a second instance would.
  std::function<Result<std::unique_ptr<NoteStore>>()> open_another;
  // Runs SQL on the database directly, for states the interface cannot reach.
  std::function<void(const std::string& sql)> sql;
  std::shared_ptr<void> keep_alive;  // whatever the database needs to outlive the store
};

// One backend: its name and how to open a fresh store.
struct StoreBackend {
  std::string name;
  std::function<StoreUnderTest()> open;
};

// The table of cases, instantiated once per backend.
class NoteStoreTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override;

  // Stores `note`; fails the assertion when the store refuses it.
  ::testing::AssertionResult insert(const NoteRecord& note, std::string_view token = "token");
  ViewOutcome::Status view(std::string_view id, std::int64_t now);
  DeleteOutcome remove(std::string_view id, std::string_view token, std::int64_t now);

  StoreUnderTest subject;
  NoteStore* store = nullptr;
};

// How test listings show a backend: its name, not its bytes.
inline void PrintTo(const StoreBackend& backend, std::ostream* out) {
  *out << backend.name;
}

// The test name of a backend.
inline std::string backend_name(const ::testing::TestParamInfo<StoreBackend>& info) {
  return info.param.name;
}

}  // namespace server
