#include "utils/error.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace hp {
namespace {

TEST(Error, FailureSurvivesCopiesAndMoves) {
  const Error failed("boom");
  Error copy(failed);
  Error assigned;
  assigned = failed;
  Error source("boom");
  Error moved(std::move(source));
  Error moveAssigned;
  moveAssigned = std::move(moved);
  for (const Error* e : std::initializer_list<const Error*>{&failed, &copy, &assigned, &moveAssigned}) {
    EXPECT_TRUE(*e);
    EXPECT_EQ(e->message(), "boom");
  }
  copy = copy;  // NOLINT: self-assignment keeps the message
  EXPECT_EQ(copy.message(), "boom");
  assigned = Error();  // a success replaces a failure
  EXPECT_FALSE(assigned);
}

TEST(Error, SuccessAndEmptyMessages) {
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().message(), "");
  const Error unnamed{std::string()};  // a failure without words is still a failure
  EXPECT_TRUE(unnamed);
  EXPECT_TRUE(Error(unnamed));
  const Result<int> result(Error("no value"));
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "no value");
  EXPECT_TRUE(Result<int>(7).ok());
}

}  // namespace
}  // namespace hp
