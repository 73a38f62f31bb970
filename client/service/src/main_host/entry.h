#pragma once
// The host program's entry: the first argument picks the mode.

namespace main_host {

int main(int argc, char** argv);

}  // namespace main_host
