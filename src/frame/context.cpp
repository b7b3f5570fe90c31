/*
 * Steps one request through its handler chain by a single shared position, which nested next()
 * calls, abort() and replaceChain() all move.
 */
#include "frame/context.h"

namespace tally::frame {

void Context::reset(Request& request, ReplySink& sink) {
  request_ = &request;
  writer_.reset(&sink, &console_);
  chain_ = nullptr;
  index_ = -1;
  param_.clear();
  errors_.clear();
}

void Context::setChain(const HandlerChain* chain) {
  chain_ = chain;
  index_ = -1;
}

void Context::next() {
  ++index_;
  while (chain_ && index_ < static_cast<int>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)].fn(*this);
    // A handler that called next() itself has already moved index_ past the handlers it ran, so
    // none of them runs twice.
    ++index_;
  }
}

void Context::abort() { index_ = kAbortIndex; }

bool Context::isAborted() const { return index_ >= kAbortIndex; }

void Context::replaceChain(const HandlerChain* chain) {
  // The running next() loop advances to position 0 of the new chain.
  chain_ = chain;
  index_ = -1;
}

}  // namespace tally::frame
