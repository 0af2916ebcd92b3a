/*
 * Compares the JSON, plain-text and diagnostic forms of a few errors with exact strings, so a
 * change of wording, member order or spacing in them fails here.
 */
#include "quillmoor/base/error.h"

#include <gtest/gtest.h>

namespace quillmoor {
namespace {

TEST(Error, HttpBodyIsCompactSortedCodeAndMessage) {
  EXPECT_EQ(Error::storage().status, 500);
  // The body leaves the status out, so the line above checks it separately.
  EXPECT_EQ(Error::storage().json(), R"({"code":"storage_error","error":"Could not access Quillmoor settings"})");
  EXPECT_EQ(Error::busy().json(), R"({"code":"busy","error":"Too many requests"})");
}

TEST(Error, TextFormIsTheMessageAlone) {
  EXPECT_EQ(Error::access_denied().text(), "Access denied");
  EXPECT_EQ(Error::invalid("Invalid pick").text(), "Invalid pick");
  EXPECT_EQ(Error::invalid("Invalid pick").status, 400);
}

TEST(Error, DiagnosticNamesFieldsInOrder) {
  EXPECT_EQ(Error::file_exists().diagnostic(),
            R"(Error { status: 409, code: "file_exists", message: "File already exists" })");
}

}  // namespace
}  // namespace quillmoor
