/*
 * Checks that errors are matched by identity through wrapping and joining, that typed values can
 * be found in a chain, and that system errors match their kinds. The chains are built with errorf,
 * where %w wraps its argument, so these tests also pin down how formatting and matching work
 * together.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/oserror.h"

namespace velmora {
namespace {

const Error errSentinel("centinela");
const Error errOther("otro");

struct Status {
  int code;
};

TEST(ErrorTest, IsWalksWrappedAndJoinedChains) {
  Error wrapped = errorf("capa 2: %w", errorf("capa 1: %w", errSentinel));
  EXPECT_EQ(wrapped.text(), "capa 2: capa 1: centinela");
  EXPECT_TRUE(Is(wrapped, errSentinel));
  EXPECT_FALSE(Is(wrapped, errOther));

  // The sentinel sits two wraps deep in the second branch, so Is must go on after the first branch
  // fails to match.
  Error joined = Join(errorf("a: %w", errOther), wrapped);
  EXPECT_EQ(joined.text(), "a: otro; capa 2: capa 1: centinela");
  EXPECT_TRUE(Is(joined, errSentinel));
  EXPECT_TRUE(Is(joined, errOther));
  EXPECT_TRUE(Is(errorf("x: %w; %w", errOther, errSentinel), errSentinel));

  // Identity, not text: an equal text is another error; %s and %v do not wrap.
  EXPECT_FALSE(Is(Error("centinela"), errSentinel));
  // Formatting with %v copies the text but records no cause.
  EXPECT_FALSE(Is(errorf("x: %v", errSentinel), errSentinel));
  EXPECT_FALSE(Is(errorf("x: %s", errSentinel), errSentinel));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), errSentinel));
}

TEST(ErrorTest, JoinWithAnEmptySideIsTheOther) {
  EXPECT_TRUE(Join(Error(), errOther).same(errOther));
  EXPECT_TRUE(Join(errOther, Error()).same(errOther));
  // Joining two empty errors still means success.
  EXPECT_FALSE(Join(Error(), Error()));
}

TEST(ErrorTest, AsFindsTypedValuesAndAliasesCountInIs) {
  // The plus turns the lambda into a function pointer; typed could not deduce its parameter from
  // the lambda itself.
  auto make = [](int code) {
    return Error::typed(
        Status{code}, "status " + std::to_string(code),
        +[](const Status& s) { return s.code == 401 ? errSentinel : Error(); });
  };
  Error err = errorf("llamando: %w", make(401));
  const Status* s = As<Status>(err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 401);
  EXPECT_TRUE(Is(err, errSentinel));
  // For 403 the alias returns an empty Error, which must not count as a match.
  EXPECT_FALSE(Is(errorf("llamando: %w", make(403)), errSentinel));
  EXPECT_EQ(As<Status>(errSentinel), nullptr);
  // A payload of another type is not returned, even though the chain does hold one.
  EXPECT_EQ(As<int>(err), nullptr);
}

TEST(ErrorTest, OsErrorsMatchTheirKinds) {
  Error e = osError("open", "/no/existe", ENOENT);
  EXPECT_EQ(e.text(), "open /no/existe: no such file or directory");
  EXPECT_TRUE(Is(errorf("leyendo: %w", e), ErrNotExist));
  EXPECT_FALSE(Is(e, ErrPermission));
  EXPECT_TRUE(Is(osError("open", "/x", EACCES), ErrPermission));
  ASSERT_NE(As<OsError>(e), nullptr);
  EXPECT_EQ(As<OsError>(e)->errnum, ENOENT);
}

}  // namespace
}  // namespace velmora
