#pragma once
// The fixed texts that name each persisted record in reader messages: the
// expectation of an invalid-type error ("struct TableModel") and the length
// text of an invalid-length error ("struct TableModel with 7 elements"). The
// number is the record's count of persisted fields. Every reader of a record
// type uses its one pair, wherever the record occurs.
#include <string_view>

namespace vostrel {

struct RecordTexts {
  std::string_view expecting;
  std::string_view with_length;
};

// Records.
inline constexpr RecordTexts kModelDocTexts{"struct ModelDoc", "struct ModelDoc with 3 elements"};
inline constexpr RecordTexts kTablesDocTexts{"struct TablesDoc", "struct TablesDoc with 4 elements"};
inline constexpr RecordTexts kMultiClassDocTexts{"struct MultiClassDoc", "struct MultiClassDoc with 4 elements"};
inline constexpr RecordTexts kMultiClassTablesDocTexts{"struct MultiClassTablesDoc", "struct MultiClassTablesDoc with 4 elements"};
inline constexpr RecordTexts kModelTexts{"struct Model", "struct Model with 9 elements"};
inline constexpr RecordTexts kMultiClassModelTexts{"struct MultiClassModel", "struct MultiClassModel with 3 elements"};
inline constexpr RecordTexts kTableModelTexts{"struct TableModel", "struct TableModel with 7 elements"};
inline constexpr RecordTexts kMultiClassTableModelTexts{"struct MultiClassTableModel", "struct MultiClassTableModel with 3 elements"};
inline constexpr RecordTexts kTableBankTexts{"struct TableBank", "struct TableBank with 5 elements"};
inline constexpr RecordTexts kEffectTableTexts{"struct EffectTable", "struct EffectTable with 6 elements"};
inline constexpr RecordTexts kAxisIdTexts{"struct AxisId", "struct AxisId with 5 elements"};
inline constexpr RecordTexts kTensorTexts{"struct Tensor", "struct Tensor with 2 elements"};
inline constexpr RecordTexts kSparseEntryTexts{"struct SparseEntry", "struct SparseEntry with 2 elements"};
inline constexpr RecordTexts kSeBandTexts{"struct SeBand", "struct SeBand with 1 element"};
inline constexpr RecordTexts kFactoredEffectTexts{"struct FactoredEffect", "struct FactoredEffect with 5 elements"};
inline constexpr RecordTexts kFactoredBoxTexts{"struct FactoredBox", "struct FactoredBox with 2 elements"};
inline constexpr RecordTexts kBorderGridTexts{"struct BorderGrid", "struct BorderGrid with 3 elements"};
inline constexpr RecordTexts kAxisProvenanceTexts{"struct AxisProvenance", "struct AxisProvenance with 2 elements"};
inline constexpr RecordTexts kModelSchemaTexts{"struct ModelSchema", "struct ModelSchema with 5 elements"};
inline constexpr RecordTexts kObjectiveTagTexts{"struct ObjectiveTag", "struct ObjectiveTag with 3 elements"};
inline constexpr RecordTexts kCatEncoderStoreTexts{"struct CatEncoderStore", "struct CatEncoderStore with 1 element"};
inline constexpr RecordTexts kCatEncoderTexts{"struct CatEncoder", "struct CatEncoder with 5 elements"};
inline constexpr RecordTexts kCatLevelTexts{"struct CatLevel", "struct CatLevel with 5 elements"};
inline constexpr RecordTexts kTsConfigTexts{"struct TsConfig", "struct TsConfig with 6 elements"};
inline constexpr RecordTexts kSplitTexts{"struct Split", "struct Split with 3 elements"};
inline constexpr RecordTexts kCorrectionBankTexts{"struct CorrectionBank", "struct CorrectionBank with 1 element"};
inline constexpr RecordTexts kCorrectionTableTexts{"struct CorrectionTable", "struct CorrectionTable with 4 elements"};
inline constexpr RecordTexts kRatingReferenceTexts{"struct RatingReference", "struct RatingReference with 2 elements"};
inline constexpr RecordTexts kRatingBasisTexts{"struct RatingBasis", "struct RatingBasis with 1 element"};

// Enumeration variants with named fields (each has one).
inline constexpr RecordTexts kLeakageSchemeOrderedTexts{"struct variant LeakageScheme::Ordered",
                                               "struct variant LeakageScheme::Ordered with 1 element"};
inline constexpr RecordTexts kLeakageSchemeKFoldTexts{"struct variant LeakageScheme::KFold",
                                               "struct variant LeakageScheme::KFold with 1 element"};
inline constexpr RecordTexts kSmoothFixedTexts{"struct variant Smooth::Fixed",
                                               "struct variant Smooth::Fixed with 1 element"};
inline constexpr RecordTexts kCatTargetClassFreqTexts{"struct variant CatTarget::ClassFreq",
                                               "struct variant CatTarget::ClassFreq with 1 element"};
inline constexpr RecordTexts kAxisKindCategoricalTSTexts{"struct variant AxisKind::CategoricalTS",
                                               "struct variant AxisKind::CategoricalTS with 1 element"};
inline constexpr RecordTexts kExactnessModeApproximateTexts{"struct variant ExactnessMode::Approximate",
                                               "struct variant ExactnessMode::Approximate with 1 element"};
inline constexpr RecordTexts kRefMeasureProductMarginalsTexts{"struct variant RefMeasure::ProductMarginals",
                                               "struct variant RefMeasure::ProductMarginals with 1 element"};
inline constexpr RecordTexts kRefMeasureExposureMarginalsTexts{"struct variant RefMeasure::ExposureMarginals",
                                               "struct variant RefMeasure::ExposureMarginals with 1 element"};

// The trees of a Model. The tree weight and tree pair and the tree itself use
// one text for both errors; the leaf list's text carries the slot count.
inline constexpr std::string_view kTextTupleOfTwo = "a tuple of size 2";
inline constexpr RecordTexts kTupleOfTwoTexts{kTextTupleOfTwo, kTextTupleOfTwo};
inline constexpr std::string_view kTextObliviousTree = "struct ObliviousTree";
inline constexpr RecordTexts kObliviousTreeTexts{kTextObliviousTree, kTextObliviousTree};
inline constexpr std::string_view kTextLeafValuesSuffix = " oblivious-tree leaf values";  // after the count

// Values that are not records.
inline constexpr std::string_view kTextSequence = "a sequence";
inline constexpr std::string_view kTextString = "a string";
inline constexpr std::string_view kTextBoolean = "a boolean";
inline constexpr std::string_view kTextU8 = "u8";
inline constexpr std::string_view kTextU16 = "u16";
inline constexpr std::string_view kTextU32 = "u32";
inline constexpr std::string_view kTextU64 = "u64";
inline constexpr std::string_view kTextF32 = "f32";
inline constexpr std::string_view kTextF64 = "f64";
inline constexpr std::string_view kTextUnit = "unit";
// A variant key is always a JSON string once past the grammar ("key must be a
// string" covers the rest), so no reader reports this one today.
inline constexpr std::string_view kTextVariantIdentifier = "variant identifier";

}  // namespace vostrel
