#pragma once
// Collects the content problems reported while it lives
// (utility/problem_list.h) instead of writing them on standard error.

#include "utility/problem_list.h"

#include <string>
#include <vector>

class ProblemCapture
{
  public:
    ProblemCapture()
        : previous_(
              tvx::set_problem_reporter([this](const std::string& problem) { reported.push_back(problem); }))
    {}
    ~ProblemCapture() { tvx::set_problem_reporter(std::move(previous_)); }
    ProblemCapture(const ProblemCapture&) = delete;
    ProblemCapture& operator=(const ProblemCapture&) = delete;

    // How many reported problems hold the text.
    std::size_t count(const std::string& part) const
    {
        std::size_t n = 0;
        for (const std::string& problem : reported)
            n += problem.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    // Every problem, one a line, for failure messages.
    std::string text() const
    {
        std::string all;
        for (const std::string& problem : reported)
            all += problem + "\n";
        return all;
    }

    std::vector<std::string> reported;

  private:
    tvx::ProblemReporter previous_;
};
