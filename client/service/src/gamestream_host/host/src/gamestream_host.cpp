// The GameStream host library; its parts live in the files beside this one.
namespace gamestream_host {}
