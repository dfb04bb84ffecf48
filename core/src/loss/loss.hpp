#pragma once
// The objectives module: the interface, its five single-output losses, their
// closed-form leaf coefficients and the selection of a loss by value.
#include <optional>

#include "loss/closed_form.hpp"
#include "loss/gamma.hpp"
#include "loss/logistic.hpp"
#include "loss/objective.hpp"
#include "loss/poisson.hpp"
#include "loss/squared_error.hpp"
#include "loss/tweedie.hpp"

namespace vostrel {

// The losses an Objective implements: Loss values 0-4. Softmax has no value
// here, so it cannot be asked for.
enum class SingleOutputLoss : std::uint8_t {
  SquaredError = 0,
  Logistic = 1,
  Poisson = 2,
  Gamma = 3,
  Tweedie = 4,
};

// Softmax (and any value outside the enum) gives none.
std::optional<SingleOutputLoss> single_output_loss(Loss loss);
constexpr Loss to_loss(SingleOutputLoss l) { return static_cast<Loss>(static_cast<std::uint8_t>(l)); }

// The five implementations, indexed by loss value; Tweedie carries the fit's power.
class ObjectiveTable {
 public:
  explicit ObjectiveTable(float tweedie_rho) : tweedie_(tweedie_rho) {}
  const Objective& select(SingleOutputLoss loss) const;

 private:
  SquaredError squared_error_;
  Logistic logistic_;
  Poisson poisson_;
  Gamma gamma_;
  Tweedie tweedie_;
};

}  // namespace vostrel
