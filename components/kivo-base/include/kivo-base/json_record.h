#pragma once
// Typed reading and writing of records over the JSON value model, with the reader's messages.
//
// A record type is described once, by a table of fields, and the same table reads, writes and
// names it in messages:
//
//   struct GainParams { float gain_db = 0.0f; };
//   template <> struct kivo::base::json::RecordTraits<GainParams> {
//     static constexpr std::string_view kName = "GainParams";
//     static const FieldTable<GainParams>& fields() {
//       static const FieldTable<GainParams> table{field("gain_db", &GainParams::gain_db, 0.0f)};
//       return table;
//     }
//   };
//   auto params = read_record<GainParams>(value);   // expected<GainParams, std::string>
//   Value out = write_record(*params);              // {"gain_db":0.0}
//
// Reading a record accepts two forms:
//  1. An object. Members are visited in ascending key order. A key that is no field (nor alias) is
//     ignored or refused with "unknown field `x`, expected ..." (RecordOptions::unknown_fields),
//     which lists the fields in declaration order, a field's key and alias in byte order. A
//     field given twice through its alias fails with "duplicate field `key`". Afterwards each field
//     without a member takes its absent default (an optional field declared without one: none);
//     the first field in declaration order with neither fails with "missing field `key`".
//  2. An array: the field values in declaration order; later fields take their absent defaults.
//     An array that ends before a field without default (such an optional field included) fails with
//     "invalid length <n>, expected struct <Name> with <m> elements" ("1 element" for one field),
//     n being that field's position; a longer array with "invalid length <its length>, expected
//     fewer elements in array".
// Any other value fails with "invalid type: <found>, expected struct <Name>". The first failure ends
// the read; the messages carry no position. Nothing of a failed read is kept. The record starts
// value-initialised (R{}), so members outside the table keep their initial values.
//
// Field values (read_value<T>):
//   float   any number, to the nearest f32 (beyond its range: infinity)    expected "f32"
//   double  any number                                                     expected "f64"
//   bool                                                                   expected "a boolean"
//   std::string                                                            expected "a string"
//   integers: a JSON integer in range; a float (even 3.0) is an invalid type, an integer out of
//     range an invalid value; expected "u8" "u16" "u32" "u64" "i8" "i16" "i32" "i64", or "usize"
//     for std::size_t fields declared with usize_field
//   std::optional<T>  null gives none, anything else is read as T
//   std::vector<T>    an array, each element read as T                     expected "a sequence"
//   enumerations with EnumTraits: the variant name as a string, or an object with exactly one
//     member named after the variant whose value is null (or also {} when the traits declare
//     kEmptyMapIsUnit); "unknown variant `x`, expected ..."; another type: expected "string or
//     map"; an object of another size: "invalid value: map, expected map with a single key"; a
//     known name whose member value is no unit: expected "unit"
//   records with RecordTraits: as above, recursively
//   Value   anything, kept as it is
//
// Writing: an object with one member per field; floats as numbers with exactly their value (a
// value that is not finite becomes null), enumerations as their variant names, optionals that are
// none as null unless the field is declared skip-if-none.
//
// Tables are built once (function-local statics) and are read-only afterwards; reading and writing
// allocate, so they belong on control threads, never in an audio callback.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/json.h"

namespace kivo::base::json {

// Specialise for an enumeration whose values are 0..N-1:
//   template <> struct EnumTraits<Shape> { static constexpr std::array<std::string_view, 3> kNames{"sine", "triangle", "samplehold"}; };
// An enumeration read inside an internally tagged union also takes {"saw": {}} for "saw"; its
// traits say so with `static constexpr bool kEmptyMapIsUnit = true;`.
template <class E>
struct EnumTraits;

// Specialise for a record: kName (used in "struct <Name>"), fields() (a FieldTable) and, optionally,
// kOptions (see record_options).
template <class R>
struct RecordTraits;

enum class UnknownFields { kIgnore, kRefuse };

struct RecordOptions {
  UnknownFields unknown_fields = UnknownFields::kIgnore;
  bool accept_array_form = true;
};

template <class R>
struct Field {
  std::string_view key;
  std::string_view alias;  // a second accepted key, or empty
  // Reads the member's value into the record; the reader's message on failure.
  std::function<std::expected<void, std::string>(const Value&, R&)> read;
  // Gives the field its absent-key default; empty when the field is required.
  std::function<void(R&)> set_absent;
  // Writes the field's member into the object; false when the field is left out of it.
  std::function<bool(const R&, Value&)> write;
  // set_absent applies to a key missing from an object only; an array must still reach the field.
  bool absent_only_in_object = false;
};

template <class R>
using FieldTable = std::vector<Field<R>>;

// Reads a value of a supported type (see the table above).
template <class T>
std::expected<T, std::string> read_value(const Value& value);

// A required field; for a std::optional member, absent from an object reads as none.
template <class R, class T>
Field<R> field(std::string_view key, T R::*member);
// A field with an absent-key default.
template <class R, class T, class D>
Field<R> field(std::string_view key, T R::*member, D absent_default);
// A std::size_t field whose messages say "usize" (required, or with a default).
template <class R>
Field<R> usize_field(std::string_view key, std::size_t R::*member);
template <class R>
Field<R> usize_field(std::string_view key, std::size_t R::*member, std::size_t absent_default);
// An optional field left out of written objects while it is none; absent or null reads as none.
template <class R, class T>
Field<R> optional_field_skip_none(std::string_view key, std::optional<T> R::*member);
// The same field under a second accepted key.
template <class R>
Field<R> with_alias(Field<R> field, std::string_view alias);

// The options a record is read with unless told otherwise: RecordTraits<R>::kOptions when the
// traits declare it (`static constexpr RecordOptions kOptions{...};`), else the defaults. Nested
// records are read with their own.
template <class R>
constexpr RecordOptions record_options();

template <class R>
std::expected<R, std::string> read_record(const Value& value,
                                          const RecordOptions& options = record_options<R>());
// Reads with the given table and name, for records without RecordTraits or with another table.
template <class R>
std::expected<R, std::string> read_record_with(const Value& value, std::string_view name,
                                               const FieldTable<R>& fields,
                                               const RecordOptions& options = {});

template <class R>
Value write_record(const R& record);
template <class R>
Value write_record_with(const R& record, const FieldTable<R>& fields);

// Writes a float as a JSON number with exactly its value, or null when it is not finite.
Value number_or_null(double value);

// ---- Internally tagged unions ------------------------------------------------------------------
// A union whose variant is named by a string member (the tag) of the variant's own object:
//   {"kind": "serial", "id": "s", "children": []}   or, by position,   ["serial", "s", false, []]
// The tag may stand anywhere in the object; it is read before any other member is looked at, so a
// fault in the tag wins over every fault of the members. In the array form the tag is element 0.
//   no tag (or an empty array)     "missing field `kind`"
//   a tag that is not a string     "invalid type: integer `3`, expected variant identifier"
//   an unknown name                "unknown variant `Effect`, expected one of `effect`, ..."
//   neither object nor array       "invalid type: string \"x\", expected internally tagged enum GraphNode"
// The rest (the object without its tag, or the elements after it) is then read as the variant's
// record, named "struct variant <Union>::<Variant>" in messages: see variant_record_name.
struct TaggedUnion {
  std::string_view name;                        // "GraphNode"
  std::string_view tag;                         // "kind"
  std::span<const std::string_view> variants;   // the tag names, by variant index
};

struct TaggedContent {
  std::size_t variant = 0;
  Value members;  // an object without the tag, or an array of the elements after it
};

std::expected<TaggedContent, std::string> read_tagged(const Value& value, const TaggedUnion& tagged);

// "variant GraphNode::Effect": the name to read a variant's record with, so that its messages say
// "struct variant GraphNode::Effect" and "struct variant GraphNode::Effect with 5 elements".
std::string variant_record_name(std::string_view union_name, std::string_view variant_type);

}  // namespace kivo::base::json

#include "kivo-base/json_record_impl.h"
