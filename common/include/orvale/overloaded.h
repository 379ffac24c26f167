// A visitor made of several callables, so that std::visit can hand each alternative of a variant
// to a function whose name says what it does with it.
#pragma once

namespace orvale {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace orvale
