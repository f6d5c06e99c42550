/*
 * Tests a registry that keeps callbacks under names and, on invoke, calls the callbacks of the
 * first entry whose name begins with the given name, in registration order, passing the value
 * pointer. Registering with a prefix of an existing entry's name adds to that entry rather than
 * making a new one. SetUp and TearDown reinitialise the registry so no test sees another's
 * entries, and mCalls records each call as its function name and the int behind the pointer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CallbackRegistry.h"
#include "KivStatus.h"

namespace KIV_TEST_FILE {

std::vector<std::string> mCalls;

void First(void* value) { mCalls.push_back("first " + std::to_string(*static_cast<int*>(value))); }
void Second(void* value) { mCalls.push_back("second " + std::to_string(*static_cast<int*>(value))); }

class CallbackRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCallbackRegistry();
    mCalls.clear();
  }
  void TearDown() override { InitCallbackRegistry(); }
};

TEST_F(CallbackRegistryTest, CallbacksOfANameRunInRegistrationOrder) {
  ASSERT_EQ(RegisterNamedCallback("flash-done", First), KIV_SUCCESS);
  ASSERT_EQ(RegisterNamedCallback("flash-done", Second), KIV_SUCCESS);
  int value = 5;
  InvokeNamedCallbacks("flash-done", &value);
  EXPECT_EQ(mCalls, (std::vector<std::string>{"first 5", "second 5"}));
}

TEST_F(CallbackRegistryTest, AShorterNameMatchesTheEntryItBegins) {
  ASSERT_EQ(RegisterNamedCallback("abcdef", First), KIV_SUCCESS);
  ASSERT_EQ(RegisterNamedCallback("ab", Second), KIV_SUCCESS);  // joins "abcdef"
  int value = 1;
  InvokeNamedCallbacks("abcdef", &value);
  EXPECT_EQ(mCalls, (std::vector<std::string>{"first 1", "second 1"}));
  mCalls.clear();
  // Only the given name may be the shorter one, so a longer name matches nothing.
  InvokeNamedCallbacks("abcdefg", &value);  // longer than the entry: no match
  EXPECT_TRUE(mCalls.empty());
}

TEST_F(CallbackRegistryTest, OnlyTheFirstMatchingEntryIsCalled) {
  ASSERT_EQ(RegisterNamedCallback("x1", First), KIV_SUCCESS);
  ASSERT_EQ(RegisterNamedCallback("y2", Second), KIV_SUCCESS);
  int value = 2;
  InvokeNamedCallbacks("y", &value);
  EXPECT_EQ(mCalls, (std::vector<std::string>{"second 2"}));
  mCalls.clear();
  InvokeNamedCallbacks("", &value);  // the empty name begins every entry
  EXPECT_EQ(mCalls, (std::vector<std::string>{"first 2"}));
  mCalls.clear();
  InvokeNamedCallbacks("zz", &value);
  EXPECT_TRUE(mCalls.empty());
}

TEST_F(CallbackRegistryTest, NamesOf32CharactersOrMoreAreRefused) {
  // 31 characters are accepted and 32 or more refused, and a refused name makes no entry, so
  // invoking with it calls nothing.
  EXPECT_EQ(RegisterNamedCallback(std::string(31, 'n').c_str(), First), KIV_SUCCESS);
  EXPECT_EQ(RegisterNamedCallback(std::string(32, 'm').c_str(), First), KIV_ERR_UNDEFINED);
  EXPECT_EQ(RegisterNamedCallback(std::string(300, 'm').c_str(), First), KIV_ERR_UNDEFINED);
  int value = 3;
  InvokeNamedCallbacks(std::string(32, 'm').c_str(), &value);
  EXPECT_TRUE(mCalls.empty());
}

}  // namespace
