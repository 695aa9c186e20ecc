/*
 * Solves linear constraints incrementally by simplex: each basic symbol maps to a Row in terms of
 * nonbasic symbols, and the objective row sums weighted error symbols to be minimised.
 * addConstraint rewrites a new constraint over nonbasic symbols, adds slack, error or dummy
 * markers, and makes one symbol basic; when none fits, an artificial phase tests feasibility. Each
 * pivot substitutes the entering symbol into every row, the objective and the artificial row, so
 * no basic symbol appears in any cells. Every row or objective change in an add is preceded by
 * saveRow or saveObjective after beginUndo, so rollback can restore the first state.
 */
#include "platform/appkit/layoutSolver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace appkit {

// Identity, order and equality use only id; the default Invalid symbol means "none". Only Slack
// and Error symbols may be pivoted in when removing an artificial symbol, and Dummy symbols never
// enter from the objective.
struct LayoutSolver::Symbol {
    enum Kind { Invalid, External, Slack, Error, Dummy };
    std::size_t id = 0;
    Kind kind = Invalid;
    bool valid() const { return kind != Invalid; }
    bool pivotable() const { return kind == Slack || kind == Error; }
    bool operator<(const Symbol& o) const { return id < o.id; }
    bool operator==(const Symbol& o) const { return id == o.id; }
};

namespace {
// Tolerance below which a coefficient counts as zero, so rounding never leaves tiny cells behind.
bool nearZero(double v) {
    return std::fabs(v) < 1e-8;
}
}  // namespace

// A row reads: basic symbol = constant + sum(cells); a fresh one reads 0 = constant + sum(cells).
// Cells are kept sorted by symbol in one vector: rows are small and change on every pivot, so a
// node per cell would cost an allocation each.
struct LayoutSolver::Row {
    using Cell = std::pair<Symbol, double>;
    double constant = 0;
    std::vector<Cell> cells;

    static bool before(const Cell& cell, const Symbol& key) { return cell.first < key; }
    std::vector<Cell>::const_iterator find(const Symbol& s) const {
        auto it = std::lower_bound(cells.begin(), cells.end(), s, before);
        return it != cells.end() && it->first == s ? it : cells.end();
    }
    // Adds to the cell of `s` at or after `from`; returns where the next greater symbol may go.
    std::vector<Cell>::iterator insert(std::vector<Cell>::iterator from, const Symbol& s, double coefficient) {
        auto it = std::lower_bound(from, cells.end(), s, before);
        if (it != cells.end() && it->first == s) {
            it->second += coefficient;
            // A cell that cancels to near zero is erased; erase returns the next cell, which keeps
            // the returned-position contract.
            if (!nearZero(it->second)) return it + 1;
            return cells.erase(it);
        }
        if (nearZero(coefficient)) return it;
        return cells.insert(it, Cell{s, coefficient}) + 1;
    }
    void insert(const Symbol& s, double coefficient) { insert(cells.begin(), s, coefficient); }
    // Both cell vectors are sorted, so each search starts where the previous one ended. Example:
    // {a: 1} plus {a: -1, b: 2} at coefficient 1 gives {b: 2}, with a erased.
    void insert(const Row& row, double coefficient) {
        constant += row.constant * coefficient;
        auto at = cells.begin();
        for (const auto& [s, c] : row.cells) at = insert(at, s, c * coefficient);
    }
    bool has(const Symbol& s) const { return find(s) != cells.end(); }
    double coefficientFor(const Symbol& s) const {
        auto it = find(s);
        return it == cells.end() ? 0 : it->second;
    }
    void erase(const Symbol& s) {
        auto it = find(s);
        if (it != cells.end()) cells.erase(it);
    }
    void reverseSign() {
        constant = -constant;
        for (auto& [s, c] : cells) c = -c;
    }
    // Makes the row express `s`, which must appear in it.
    void solveFor(const Symbol& s) {
        auto it = find(s);
        if (it == cells.end()) throw std::out_of_range("symbol not in row");
        // Example: x = 4 + 2s solved for s via solveFor(x, s): 0 = 4 + 2s - x, then coefficient
        // -1/2 gives s = -2 + 0.5x.
        double coefficient = -1.0 / it->second;
        cells.erase(it);
        constant *= coefficient;
        for (auto& [sym, c] : cells) c *= coefficient;
    }
    // The row expresses lhs; afterwards it expresses rhs.
    void solveFor(const Symbol& lhs, const Symbol& rhs) {
        insert(lhs, -1.0);
        solveFor(rhs);
    }
    // Replaces each c*s by c times row's expression; rows without s are untouched.
    void substitute(const Symbol& s, const Row& row) {
        auto it = find(s);
        if (it == cells.end()) return;
        double c = it->second;
        cells.erase(it);
        insert(row, c);
    }
};

// rows maps each basic symbol to its row; artificial is the temporary objective of
// addWithArtificialVariable.
struct LayoutSolver::Impl {
    // Starts at 1 so no made symbol shares id 0 with the Invalid default.
    std::size_t nextSymbol = 1;
    std::vector<Symbol> variables;  // index = Variable
    std::map<Symbol, Row> rows;
    Row objective;
    std::optional<Row> artificial;

    // The first state of what one add touched, so that a refused add is undone without copying
    // the whole table.
    struct Undo {
        // beginUndo raises this before any save, so a savedIn entry of 0 never matches and each
        // row is saved at most once per add.
        std::size_t add = 0;
        std::vector<std::size_t> savedIn;  // by symbol id: the add that saved that row
        // A null row means the symbol was not basic, and rollback erases its row.
        std::vector<std::pair<Symbol, std::optional<Row>>> rows;
        std::optional<Row> objective;
    } undo;

    Symbol make(Symbol::Kind kind) { return Symbol{nextSymbol++, kind}; }

    void beginUndo() {
        ++undo.add;
        undo.rows.clear();
        undo.objective.reset();
    }
    void saveRow(const Symbol& basic, const Row* current) {
        if (basic.id >= undo.savedIn.size()) undo.savedIn.resize(basic.id + 1, 0);
        if (undo.savedIn[basic.id] == undo.add) return;
        undo.savedIn[basic.id] = undo.add;
        undo.rows.emplace_back(basic, current ? std::optional<Row>(*current) : std::nullopt);
    }
    void saveRow(const Symbol& basic) {
        auto it = rows.find(basic);
        saveRow(basic, it == rows.end() ? nullptr : &it->second);
    }
    void saveObjective() {
        if (!undo.objective) undo.objective = objective;
    }
    // Each symbol is saved at most once per add, so restore order does not matter; beginUndo
    // afterwards empties the log.
    void rollback() {
        for (auto& [basic, saved] : undo.rows) {
            if (saved)
                rows.insert_or_assign(basic, std::move(*saved));
            else
                rows.erase(basic);
        }
        if (undo.objective) objective = std::move(*undo.objective);
        beginUndo();
    }

    void substitute(const Symbol& s, const Row& row) {
        for (auto& [basic, r] : rows)
            if (r.has(s)) {
                saveRow(basic, &r);
                r.substitute(s, row);
            }
        if (objective.has(s)) {
            saveObjective();
            objective.substitute(s, row);
        }
        // The artificial row is not saved: it is reset before the add returns.
        if (artificial) artificial->substitute(s, row);
    }

    static Symbol enteringSymbol(const Row& objective) {
        // Cells are sorted by id, so this takes the lowest-id symbol whose increase lowers the
        // target; Dummy symbols must stay zero.
        for (const auto& [s, c] : objective.cells)
            if (s.kind != Symbol::Dummy && c < 0) return s;
        return {};
    }

    // The row whose basic symbol leaves when `entering` enters: the smallest ratio keeps every
    // restricted symbol non-negative.
    std::map<Symbol, Row>::iterator leavingRow(const Symbol& entering) {
        double ratio = std::numeric_limits<double>::max();
        auto found = rows.end();
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            if (it->first.kind == Symbol::External) continue;
            double c = it->second.coefficientFor(entering);
            if (c < 0) {
                double r = -it->second.constant / c;
                if (r < ratio) {
                    ratio = r;
                    found = it;
                }
            }
        }
        return found;
    }

    bool optimize(Row& target) {
        for (;;) {
            Symbol entering = enteringSymbol(target);
            if (!entering.valid()) return true;
            auto it = leavingRow(entering);
            if (it == rows.end()) return false;  // unbounded: cannot happen with our constraints
            Symbol leaving = it->first;
            // Saved before the change: the leaving row for restoring, the entering symbol as
            // absent so rollback erases its new row.
            saveRow(leaving, &it->second);
            saveRow(entering);
            // The map cannot re-key, so the row is taken out, solved for the entering symbol,
            // substituted everywhere else, then stored under the new key.
            Row row = std::move(it->second);
            rows.erase(it);
            row.solveFor(leaving, entering);
            substitute(entering, row);
            rows.emplace(entering, std::move(row));
        }
    }

    // Makes a fresh symbol basic for the row and minimises that same row; the constraint is
    // satisfiable when its value reaches zero. If the symbol is still basic afterwards, an empty
    // row is dropped; otherwise a Slack or Error symbol is pivoted in, failing when none exists.
    // Finally the symbol is stripped from all rows and the objective as a nonbasic zero.
    bool addWithArtificialVariable(Row row) {
        Symbol art = make(Symbol::Slack);
        saveRow(art, nullptr);
        rows.emplace(art, row);
        artificial = row;
        optimize(*artificial);
        bool success = nearZero(artificial->constant);
        artificial.reset();
        auto it = rows.find(art);
        if (it != rows.end()) {
            Row r = std::move(it->second);
            rows.erase(it);
            if (r.cells.empty()) return success;
            Symbol entering;
            for (const auto& [s, c] : r.cells)
                if (s.pivotable()) {
                    entering = s;
                    break;
                }
            if (!entering.valid()) return false;
            r.solveFor(art, entering);
            substitute(entering, r);
            saveRow(entering);
            rows.emplace(entering, std::move(r));
        }
        for (auto& [basic, r] : rows)
            if (r.has(art)) {
                saveRow(basic, &r);
                r.erase(art);
            }
        if (objective.has(art)) {
            saveObjective();
            objective.erase(art);
        }
        return success;
    }
};

LayoutSolver::LayoutSolver() : impl_(std::make_unique<Impl>()) {}
LayoutSolver::~LayoutSolver() = default;

LayoutSolver::Variable LayoutSolver::newVariable() {
    impl_->variables.push_back(impl_->make(Symbol::External));
    return impl_->variables.size() - 1;
}

bool LayoutSolver::addConstraint(const std::vector<Term>& terms, double constant, Relation relation,
                                 double strength) {
    Impl& s = *impl_;
    // A failed required constraint must leave the tableau as it was.
    s.beginUndo();
    bool required = strength == kRequired;

    // Basic variables are replaced by their rows: with x = 10 + s basic, a term 2x adds 20 to the
    // constant and 2s to the cells.
    Row row;
    row.constant = constant;
    for (const auto& term : terms) {
        if (nearZero(term.coefficient)) continue;
        Symbol sym = s.variables.at(term.variable);
        auto it = s.rows.find(sym);
        if (it != s.rows.end())
            row.insert(it->second, term.coefficient);
        else
            row.insert(sym, term.coefficient);
    }
    Symbol marker, other;
    if (relation != Relation::Equal) {
        // The row reads 0 = expr + sign*slack: for LessOrEqual expr = -slack <= 0, for
        // GreaterOrEqual expr = slack >= 0. A non-required one adds an error with the opposite
        // sign, each unit of violation charged strength in the objective.
        double sign = relation == Relation::LessOrEqual ? 1.0 : -1.0;
        marker = s.make(Symbol::Slack);
        row.insert(marker, sign);
        if (!required) {
            other = s.make(Symbol::Error);
            row.insert(other, -sign);
            s.saveObjective();
            s.objective.insert(other, strength);
        }
    } else if (!required) {
        // Non-required equality: expr = e1 - e2 with both errors charged, so deviation either way
        // costs strength per unit.
        marker = s.make(Symbol::Error);
        other = s.make(Symbol::Error);
        row.insert(marker, -1.0);
        row.insert(other, 1.0);
        s.saveObjective();
        s.objective.insert(marker, strength);
        s.objective.insert(other, strength);
    } else {
        // A required equality gets a Dummy, which never enters from the objective but lets a
        // redundant row pick a subject.
        marker = s.make(Symbol::Dummy);
        row.insert(marker, 1.0);
    }
    // A non-negative constant keeps the basic value feasible once the subject is solved for.
    if (row.constant < 0) row.reverseSign();

    Symbol subject;
    for (const auto& [sym, c] : row.cells)
        if (sym.kind == Symbol::External) {
            subject = sym;
            break;
        }
    // A restricted subject needs a negative coefficient: constant 5 and marker -1 give marker = 5,
    // not -5.
    if (!subject.valid() && marker.pivotable() && row.coefficientFor(marker) < 0) subject = marker;
    if (!subject.valid() && other.pivotable() && row.coefficientFor(other) < 0) subject = other;

    bool allDummies = true;
    for (const auto& [sym, c] : row.cells) allDummies = allDummies && sym.kind == Symbol::Dummy;

    bool ok = true;
    // Only dummies: 0 = constant + dummies contradicts the required equalities unless the constant
    // is zero, in which case the row is redundant and kept under its marker.
    if (!subject.valid() && allDummies) {
        if (!nearZero(row.constant))
            ok = false;
        else
            subject = marker;
    }
    if (ok && !subject.valid()) {
        ok = s.addWithArtificialVariable(row);
    } else if (ok) {
        row.solveFor(subject);
        s.substitute(subject, row);
        // Records that the subject had no row, so rollback erases it.
        s.saveRow(subject);
        s.rows.emplace(subject, std::move(row));
    }
    // Re-minimises the weighted errors with the new row in place.
    if (ok) ok = s.optimize(s.objective);
    if (!ok) s.rollback();
    return ok;
}

double LayoutSolver::value(Variable variable) const {
    auto it = impl_->rows.find(impl_->variables.at(variable));
    // Nonbasic symbols are at zero, so a variable without a row reads 0.
    return it == impl_->rows.end() ? 0 : it->second.constant;
}

}  // namespace appkit
