#pragma once
// A small incremental simplex solver for linear equalities and inequalities with required and
// weighted (optional) constraints, in the manner of Cassowary. Auto layout builds one per pass.

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace appkit {

class LayoutSolver {
public:
    enum class Relation { LessOrEqual, Equal, GreaterOrEqual };
    using Variable = std::size_t;
    // sum(coefficient * variable) + constant  (relation)  0
    struct Term {
        Variable variable;
        double coefficient;
    };
    static constexpr double kRequired = -1;

    LayoutSolver();
    ~LayoutSolver();

    Variable newVariable();
    // strength kRequired, or a positive weight. False when a required constraint conflicts with the
    // required ones already added; the solver is then unchanged.
    bool addConstraint(const std::vector<Term>& terms, double constant, Relation relation, double strength);
    double value(Variable variable) const;

private:
    struct Symbol;
    struct Row;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace appkit
