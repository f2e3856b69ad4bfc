/*
 * Keeps a certificate's derived texts in step with its names and renders the record as JSON. The
 * two name setters recompute RazaoSocial and Certificadora through the static extractors, and
 * SubjectNameResumido reruns ExtrairCN on the subject each time it is read.
 */
#include "certificates/core/certificate_record.h"

#include "text/text.h"

#include <vector>

namespace zuzudid::certificates {

void TDadosCertificado::Clear() {
  FNumeroSerie.clear();
  FTipo = TTipoCertificado::tpcDesconhecido;
  FCertificadora.clear();
  FDocumento.clear();
  FDataVenc = 0;
  FIssuerName.clear();
  FRazaoSocial.clear();
  FSubjectName.clear();
  FDER64base.clear();
  FStoreLocation = TStoreLocation::slMemory;
}

void TDadosCertificado::setSubjectName(const std::string& v) {
  // An unchanged value returns before RazaoSocial is recomputed, so a RazaoSocial set after the
  // subject survives setting the same subject again; a different subject replaces it.
  if (v == FSubjectName) return;
  FSubjectName = v;
  FRazaoSocial = ExtrairRazaoSocial(v);
}

void TDadosCertificado::setIssuerName(const std::string& v) {
  if (v == FIssuerName) return;
  FIssuerName = v;
  FCertificadora = ExtrairCN(v);
}

std::string TDadosCertificado::ExtrairRazaoSocial(std::string_view name) {
  // The delimiters are ASCII, so byte positions cut the same characters as UTF-16 positions.
  std::size_t p = name.find("CN=");
  if (p == std::string_view::npos) return "";
  // For "C=BR, O=X, CN=EMPRESA X:12345678000190" the cut runs from after "CN=" up to the ":",
  // giving "EMPRESA X".
  std::size_t e = name.find(':', p);
  if (e == std::string_view::npos) e = name.find(',', p);
  if (e == std::string_view::npos) e = name.size();
  if (e < p + 3) return "";
  return std::string(name.substr(p + 3, e - (p + 3)));
}

std::string TDadosCertificado::ExtrairCN(std::string_view name) {
  // Commas inside double quotes belong to the value: they travel as "#" through the split.
  std::string marked(name);
  bool quoted = false;
  for (char& c : marked) {
    if (c == '"')
      quoted = !quoted;
    else if (c == ',' && quoted)
      c = '#';
  }
  // For 'O="A, B", CN= Foo' the marked text is 'O="A# B", CN= Foo'; the pieces become "O=A, B" and
  // "CN= Foo", and the second gives "Foo".
  std::size_t start = 0;
  while (start <= marked.size()) {
    std::size_t end = marked.find(',', start);
    if (end == std::string::npos) end = marked.size();
    std::string piece;
    for (std::size_t i = start; i < end; ++i) {
      char c = marked[i];
      if (c == '"') continue;
      piece += c == '#' ? ',' : c;
    }
    piece = text::trim(piece);
    if (piece.compare(0, 3, "CN=") == 0) return text::trim(std::string_view(piece).substr(3));
    start = end + 1;
  }
  return "";
}

nlohmann::ordered_json TDadosCertificado::ToJSON() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["NumeroSerie"] = FNumeroSerie;
  json["IssuerName"] = FIssuerName;
  json["Certificadora"] = FCertificadora;
  json["SubjectName"] = FSubjectName;
  json["RazaoSocial"] = FRazaoSocial;
  switch (FTipo) {
    case TTipoCertificado::tpcDesconhecido:
      json["Tipo"] = "Desconhecido";
      break;
    case TTipoCertificado::tpcA1:
      json["Tipo"] = "A1";
      break;
    case TTipoCertificado::tpcA3:
      json["Tipo"] = "A3";
      break;
    case TTipoCertificado::tpcPFX:
      break;
  }
  json["Documento"] = FDocumento;
  // A record after Clear has DataVenc 0, the first day of the scale, which formats as
  // "30/12/1899".
  json["DataVenc"] = formatDate(FDataVenc);
  json["SubjectNameResumido"] = SubjectNameResumido();
  return json;
}

}  // namespace zuzudid::certificates
