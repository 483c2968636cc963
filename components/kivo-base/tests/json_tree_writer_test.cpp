/*
 * Checks a writer that takes the same calls as the text writer but builds a Value in memory. One
 * templated sequence drives both, and the tree must equal the text once parsed, apart from the one
 * widened float.
 */
#include "kivo-base/json_tree_writer.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kivo-base/json_text_writer.h"

namespace kivo::base::json_tree_writer_test {
using namespace json;
namespace {

// One sequence of calls for both writers.
template <class Out>
void sample(Out& out) {
  out.begin_object();
  out.key("z");
  out.string("a");
  out.key("list");
  out.begin_array();
  out.unsigned_integer(7);
  out.signed_integer(-3);
  // A positive number given as signed is stored as unsigned, which is also how the parser stores
  // it; otherwise the tree and the reread text could differ in type.
  out.signed_integer(4);
  out.boolean(true);
  out.null();
  out.begin_object();
  out.end_object();
  out.begin_array();
  out.end_array();
  out.end_array();
  out.key("nested");
  out.begin_object();
  out.key("f32");
  out.f32(0.1f, kDocumentF32Format);
  out.key("f64");
  out.f64(-6.0, kDocumentF64Format);
  out.key("nan");
  out.f64(std::numeric_limits<double>::quiet_NaN());
  out.key("inf");
  out.f32(std::numeric_limits<float>::infinity());
  out.key("stored");
  out.value(Value{{"b", 1}, {"a", 2.5}});
  out.end_object();
  out.end_object();
}

TEST(JsonTreeWriter, BuildsTheValueTheTextReadsAsSaveForF32Widening) {
  TreeWriter tree;
  sample(tree);
  const Value value = tree.take();
  TextWriter text(Layout::kCompact);
  sample(text);
  auto reread = parse(text.text());
  ASSERT_TRUE(reread.has_value());
  // The tree keeps the float widened to double, while the text holds its shortest digits, "0.1",
  // and rereads as the double 0.1. The reread member is overwritten below so that the rest can be
  // compared whole.
  EXPECT_EQ(value["nested"]["f32"].get<double>(), 0.10000000149011612);
  EXPECT_EQ((*reread)["nested"]["f32"].get<double>(), 0.1);
  (*reread)["nested"]["f32"] = value["nested"]["f32"];
  EXPECT_EQ(value, *reread);
  EXPECT_TRUE(value["list"][2].is_number_unsigned());
  EXPECT_TRUE(value["nested"]["nan"].is_null());
  EXPECT_TRUE(value["nested"]["inf"].is_null());
}

TEST(JsonTreeWriter, AScalarAloneIsTheWholeValue) {
  TreeWriter tree;
  tree.f64(2.0);
  EXPECT_EQ(tree.take(), Value(2.0));
  // The first take hands the result over, so a second one finds null.
  EXPECT_TRUE(tree.take().is_null());
}

}  // namespace
}  // namespace kivo::base::json_tree_writer_test
