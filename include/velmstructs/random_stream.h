// random_stream.h - the source of random numbers of the grid search.
//
// The search draws whole numbers from 0 to 2147483647. A RandomStream takes
// them from a generator (by default the C library's rand) into a queue, so
// that a reader can look ahead without changing the sequence it consumes:
// next() returns exactly the numbers the generator yields, in order, however
// far peek() has looked. One stream serves a whole run, across its grids.
#ifndef VELMSTRUCTS_RANDOM_STREAM_H
#define VELMSTRUCTS_RANDOM_STREAM_H

#include <cstddef>
#include <deque>
#include <functional>

namespace Velmstructs {

class RandomStream {
 public:
  // Draws from the C library's rand, never seeding it.
  RandomStream();
  explicit RandomStream(std::function<int()> generator);

  // The next number of the sequence.
  int next();
  // The number that next() will return after `ahead` further calls
  // (peek(0) is the next one), drawn from the generator if need be.
  int peek(std::size_t ahead);
  // How many numbers have been consumed by next().
  long long consumed() const { return consumed_; }

 private:
  std::function<int()> generator_;
  std::deque<int> queue_;
  long long consumed_ = 0;
};

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_RANDOM_STREAM_H
