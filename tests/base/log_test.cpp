#include "src/base/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace {

TEST(Log, ModuleAndRootLoggersAreNamedAndShareAddedSinks) {
  auto before = pavlet::log::module("log_test_before");
  auto root = pavlet::log::root();
  // The sink stays with every logger for the rest of the process, so its stream must too.
  static std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n %l %v");
  pavlet::log::add_sink(sink);
  auto after = pavlet::log::module("log_test_after");

  EXPECT_EQ(before->name(), "app_lib::log_test_before");
  EXPECT_EQ(pavlet::log::module("log_test_before"), before);
  EXPECT_EQ(pavlet::log::root(), root);
  before->info("one");
  after->warn("two");
  after->debug("hidden");  // below the info level
  root->error("three");
  EXPECT_EQ(out.str(),
            "app_lib::log_test_before info one\napp_lib::log_test_after warning two\n"
            "app_lib error three\n");
}

}  // namespace
