// The COCG-or-refactor decision on its own: prices, distances, what an attempt teaches,
// and when an attempt gives up. The sweep that follows these decisions is in sweep_test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fd/reuse_policy.hpp"

using namespace quellon::fd::reuse;

namespace {

// Prices that give a budget of refactor / iteration steps.
CostModel fixed(double refactor, double iteration) {
  return [=](const FactorWork&, std::size_t) { return StepCosts{refactor, iteration}; };
}

const FactorWork kWork{100'000'000, 700'000, 100'000, 6'000};
constexpr std::size_t kNoCap = 1'000'000;

}  // namespace

TEST(ReusePolicy, WorkCostsAndBreakEven) {
  // A solve reads the factor twice per step; the refactorisation adds the factor's work.
  const StepCosts one = work_costs(kWork, 1), four = work_costs(kWork, 4);
  EXPECT_GT(one.refactor, static_cast<double>(kWork.factor_ops));
  EXPECT_GT(four.iteration, one.iteration);
  // More right-hand sides share each read: four cost less than four times one.
  EXPECT_LT(four.iteration, 4 * one.iteration);
  EXPECT_EQ(break_even(one), static_cast<std::size_t>(std::floor(one.refactor / one.iteration)));
  EXPECT_LT(break_even(four), break_even(one));
  // A bigger factorisation for the same solve is worth more steps.
  FactorWork heavier = kWork;
  heavier.factor_ops *= 10;
  EXPECT_GT(break_even(work_costs(heavier, 2)), 5 * break_even(work_costs(kWork, 2)));
  // A factor beyond the caches costs more per visit: the same shape 64 times larger is
  // worth about half the steps.
  FactorWork big = kWork;
  big.factor_ops *= 64;
  big.factor_entries *= 64;
  big.matrix_entries *= 64;
  big.n *= 64;
  EXPECT_LE(2 * break_even(work_costs(big, 2)), break_even(work_costs(kWork, 2)) + 1);
  EXPECT_GE(3 * break_even(work_costs(big, 2)), break_even(work_costs(kWork, 2)));
  EXPECT_EQ(break_even({100.0, 7.0}), 14u);
  EXPECT_EQ(break_even({100.0, 0.0}), 0u);
  EXPECT_EQ(break_even({std::numeric_limits<double>::quiet_NaN(), 1.0}), 0u);
}

TEST(ReusePolicy, DistanceIsRelativeInTheSquaredFrequency) {
  EXPECT_EQ(distance(10e9, 10e9), 0.0);
  EXPECT_DOUBLE_EQ(distance(10e9, 11e9), 0.21);
  EXPECT_DOUBLE_EQ(distance(10e9, 9e9), 0.19);
  EXPECT_TRUE(std::isinf(distance(0.0, 1e9)));
  EXPECT_TRUE(std::isinf(distance(1e9, std::numeric_limits<double>::quiet_NaN())));
}

TEST(ReusePolicy, ExpectedStepsFollowTheLastAttempt) {
  // Converged to 1e-10 in 10 steps at distance 0.1: a rate of 0.1 per step there,
  // growing as the square root of the distance.
  const Attempt ten{0.1, 10, 1e-12, true};  // converged: taken at the tolerance
  EXPECT_EQ(Policy::expected_iterations(ten, 0.1), 10.0);
  EXPECT_EQ(Policy::expected_iterations(ten, 0.001), 5.0);            // rate 0.01
  EXPECT_EQ(Policy::expected_iterations(ten, 0.4), std::ceil(std::log(1e-10) / std::log(0.2)));
  EXPECT_TRUE(std::isinf(Policy::expected_iterations(ten, 200.0)));   // rate above 1: never
  // A failed attempt: 1e-2 after 4 steps (rate 1/sqrt(10)) needs 20 steps there.
  const Attempt failed{0.1, 4, 1e-2, false};
  EXPECT_EQ(Policy::expected_iterations(failed, 0.1), 20.0);
  // An attempt at distance 0 says nothing about the rate.
  EXPECT_EQ(Policy::expected_iterations({0.0, 3, 1e-12, true}, 0.5), 0.0);
}

TEST(ReusePolicy, DecisionsFromBudgetAndHistory) {
  // Budget 20 steps: untried yet, any finite distance is probed with half the budget
  // (at least four steps); the storage plan's cap bounds the budget.
  Policy policy(fixed(1000.0, 50.0));
  Decision d = policy.decide(kWork, 2, 0.3, kNoCap);
  EXPECT_TRUE(d.iterate);
  EXPECT_EQ(d.budget, 10u);
  EXPECT_EQ(policy.decide(kWork, 2, 0.3, 12).budget, 6u);
  EXPECT_EQ(policy.decide(kWork, 2, 0.3, 5).budget, 4u);
  EXPECT_FALSE(policy.decide(kWork, 2, 0.3, 3).iterate);  // fewer than four steps
  EXPECT_FALSE(policy.decide(kWork, 2, std::numeric_limits<double>::infinity(), kNoCap).iterate);

  // A failure at distance 0.1 teaches the next decision: the same or a larger distance
  // is refactored without trying, a much nearer one is still tried.
  policy.learn({0.1, 4, 1e-2, false});
  EXPECT_FALSE(policy.decide(kWork, 2, 0.1, kNoCap).iterate);
  EXPECT_FALSE(policy.decide(kWork, 2, 0.5, kNoCap).iterate);
  d = policy.decide(kWork, 2, 0.001, kNoCap);
  EXPECT_TRUE(d.iterate);
  EXPECT_EQ(d.budget, 20u);
  EXPECT_LE(d.expected, 0.8 * 20);
  // A success expects its own count nearby; an expectation near the budget is not tried.
  policy.learn({0.1, 10, 1e-10, true});
  EXPECT_TRUE(policy.decide(kWork, 2, 0.1, kNoCap).iterate);   // 10 of 20
  EXPECT_FALSE(policy.decide(kWork, 2, 0.6, kNoCap).iterate);  // 17 of 20
  // Too few steps are worth a refactorisation: never tried, whatever is known.
  Policy dear(fixed(100.0, 50.0));
  EXPECT_FALSE(dear.decide(kWork, 2, 1e-6, kNoCap).iterate);
}

TEST(ReusePolicy, AnAttemptGivesUpWhenItsRateProjectsPastTheBudget) {
  // After 2 steps at 1e-2 (rate 0.1, 10 steps in all) a budget of 10 goes on; after 2
  // steps at 0.3 (rate 0.55, 39 steps) it stops. One step says too little to stop.
  EXPECT_FALSE(Policy::hopeless(2, 1e-2, 10));
  EXPECT_TRUE(Policy::hopeless(2, 0.3, 10));
  EXPECT_FALSE(Policy::hopeless(1, 0.9, 10));
  EXPECT_TRUE(Policy::hopeless(3, 1.2, 100));  // growing residuals
}
