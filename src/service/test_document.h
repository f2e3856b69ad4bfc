#pragma once
// Small PDF documents made on the spot: the one the self-check signs (the tests make theirs
// with the same writer).
#include <string>
#include <vector>

namespace zuzudid::service {

// A PDF file of objects, numbered from 1 in their order, with a classic cross-reference table
// and a trailer whose /Root is object 1.
std::string classicPdf(const std::vector<std::string>& objects);

// A one-page document with a line of text.
std::string onePageDocument();

}  // namespace zuzudid::service
