/*
 * Tests the shared library wrapper and the path helpers beside it, using libm as a library that is
 * present on the system. They cover opening, symbol lookup, failure with a reason, handing over
 * the handle, and finding the file that an address belongs to.
 */
#include "plat/dynload.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <unistd.h>

namespace {

int localFunction() { return 7; }

TEST(DynLoad, LoadsLibraryAndFindsSymbols) {
  plat::Library lib;
  ASSERT_TRUE(lib.open("libm.so.6")) << lib.error();
  void* cosAddr = lib.symbol("cos");
  ASSERT_NE(cosAddr, nullptr);
  EXPECT_TRUE(lib.has("cos"));
  EXPECT_EQ(lib.symbol("no_such_symbol_here"), nullptr);
  EXPECT_FALSE(lib.has("no_such_symbol_here"));
  auto fn = reinterpret_cast<double (*)(double)>(cosAddr);
  EXPECT_DOUBLE_EQ(fn(0.0), 1.0);
  // The address resolves back to the file it came from.
  EXPECT_NE(plat::modulePathOf(cosAddr).find("libm"), std::string::npos);
}

TEST(DynLoad, MissingFileFailsWithReason) {
  plat::Library lib;
  EXPECT_FALSE(lib.open("/nonexistent/dir/nothing.so"));
  EXPECT_FALSE(lib.isOpen());
  EXPECT_FALSE(lib.error().empty());
  EXPECT_EQ(lib.symbol("x"), nullptr);
  EXPECT_FALSE(lib.has("x"));
}

TEST(DynLoad, ReleaseKeepsLibraryLoadedAndMoveTransfersOwnership) {
  plat::Library a;
  ASSERT_TRUE(a.open("libm.so.6"));
  // The move empties the source, so one object at a time owns the handle.
  plat::Library b(std::move(a));
  EXPECT_FALSE(a.isOpen());
  EXPECT_TRUE(b.isOpen());
  // After release the wrapper no longer owns the handle, so its destructor has nothing to close
  // and the caller holds h.
  void* h = b.release();
  EXPECT_FALSE(b.isOpen());
  ASSERT_NE(h, nullptr);
}

TEST(DynLoad, OwnPathOfExecutableIsAbsolute) {
  char exe[PATH_MAX];
  // readlink writes no closing zero, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  char real[PATH_MAX];
  ASSERT_NE(realpath(exe, real), nullptr);
  EXPECT_EQ(plat::modulePathOf(reinterpret_cast<const void*>(&localFunction)), real);
  EXPECT_EQ(plat::modulePathOf(nullptr), "");
}

TEST(DynLoad, FolderOf) {
  EXPECT_EQ(plat::folderOf("/a/b/c.so"), "/a/b/");
  EXPECT_EQ(plat::folderOf("c.so"), "");
  EXPECT_EQ(plat::folderOf("/c.so"), "/");
}

}  // namespace
