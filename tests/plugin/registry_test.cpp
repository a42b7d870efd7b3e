/*
 * Checks the plugin registry through its free functions: Register stores a factory under a name,
 * Get runs it, and RegisteredOptions reports option names by plugin. A fake plugin stands behind
 * the factories, its tag and its Init counter telling instances apart. Each test registers under a
 * name of its own, so none relies on another's entry.
 */
#include <gtest/gtest.h>

#include "plugin/plugin.h"

namespace keyferry::plugin {
namespace {

class FakePlugin : public Plugin {
 public:
  explicit FakePlugin(std::string tag) : tag_(std::move(tag)) {}
  plugin::Capabilities Capabilities() const override { return {}; }
  Status Close() override { return Ok(); }
  Status Init(const std::optional<ValueMap>&, const logging::Logger&) override {
    ++inits;
    return Ok();
  }
  std::string Name() const override { return tag_; }
  // The first list is read back as Group and the second as Global, so swapping them breaks
  // KeepsEachPluginsOptionNames.
  OptionNames Options() const override { return {{"group-option"}, {"global-option"}}; }
  Result<std::shared_ptr<GroupPlugin>> NewGroup(const std::string&, const ValueMap&) override {
    return Fail("not used");
  }
  int inits = 0;

 private:
  std::string tag_;
};

TEST(Registry, NamesAreCaseSensitive) {
  Register("registry-test", [] { return std::make_unique<FakePlugin>("first"); });
  auto p = Get("REGISTRY-TEST");
  ASSERT_FALSE(p);
  // The message quotes the name as the caller spelled it, not a lower-cased form.
  EXPECT_EQ(p.error().message(), "unknown plugin: \"REGISTRY-TEST\"");
  EXPECT_TRUE(Get("registry-test"));
}

TEST(Registry, KeepsEachPluginsOptionNames) {
  Register("registry-options", [] { return std::make_unique<FakePlugin>("x"); });
  const auto all = RegisteredOptions();
  ASSERT_TRUE(all.contains("registry-options"));
  EXPECT_EQ(all.at("registry-options").Group, std::vector<std::string>{"group-option"});
  EXPECT_EQ(all.at("registry-options").Global, std::vector<std::string>{"global-option"});
  EXPECT_FALSE(all.contains("REGISTRY-OPTIONS"));
}

TEST(Registry, EveryGetMakesADistinctInstance) {
  Register("registry-distinct", [] { return std::make_unique<FakePlugin>("x"); });
  auto a = Get("registry-distinct");
  auto b = Get("registry-distinct");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  ASSERT_TRUE((*a)->Init(std::nullopt, logging::Default()));
  // The cast holds because the factory registered above makes a FakePlugin. Init ran on a alone,
  // so a count of 1 in b would mean shared state.
  EXPECT_EQ(static_cast<FakePlugin*>(a->get())->inits, 1);
  EXPECT_EQ(static_cast<FakePlugin*>(b->get())->inits, 0);
}

TEST(Registry, SecondRegistrationReplacesTheFirst) {
  Register("registry-replace", [] { return std::make_unique<FakePlugin>("first"); });
  Register("registry-replace", [] { return std::make_unique<FakePlugin>("second"); });
  auto p = Get("registry-replace");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "second");
}

}  // namespace
}  // namespace keyferry::plugin
