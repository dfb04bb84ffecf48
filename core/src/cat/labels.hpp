#pragma once
// Known and pooled labels of a model's categorical encoders: the queries are
// the members CatEncoderStore::known_labels and CatEncoderStore::rare_members.
#include "cat/records.hpp"
