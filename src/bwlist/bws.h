// The name resolver for site-list checks: the platform's default (getaddrinfo). Nothing in the
// proxy resolves through it; it gives a future list checker one place to take its resolver from.
#pragma once

namespace lp::bwlist {

// Stands for the platform's default resolver, which needs no state of its own.
struct Resolver {};

inline constexpr Resolver resolver{};

}  // namespace lp::bwlist
