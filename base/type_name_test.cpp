/*
 * Checks the compile-time name, cut from the compiler's function signature, and the run-time name,
 * demangled from a type_info.
 */
#include "base/type_name.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace outer::inner {
struct SendTextRequest {};
struct Named {
  static constexpr char kTypeName[] = "Renamed";
};
}  // namespace outer::inner
struct TopLevel {};

TEST(TypeName, StripsNamespacesAndHonoursADeclaredName) {
  EXPECT_EQ(base::TypeName<outer::inner::SendTextRequest>(), "SendTextRequest");
  EXPECT_EQ(base::TypeName<TopLevel>(), "TopLevel");
  EXPECT_EQ(base::TypeName<outer::inner::Named>(), "Renamed");
  EXPECT_EQ(base::TypeName<int>(), "int");
}

namespace {
// The virtual destructor makes Base polymorphic; without it, typeid(b) would name the reference's
// static type, Base, and not Derived.
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};
}  // namespace

TEST(TypeName, DemangledNameOfTheDynamicType) {
  Derived d;
  const Base& b = d;
  EXPECT_EQ(base::DemangledName(typeid(b)), "(anonymous namespace)::Derived");
  EXPECT_EQ(base::DemangledName(typeid(outer::inner::SendTextRequest)), "outer::inner::SendTextRequest");
}
