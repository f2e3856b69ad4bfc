#!/bin/bash
# Test PKI shaped like ICP-Brasil, for the test suite only. NOT FOR PRODUCTION USE: the private
# keys it writes are unencrypted and the PFX password is "1234".
#
#   tools/certs/make-icp-certs.sh OUTDIR
#
# Root "AC Raiz de Teste v1" -> intermediate "AC TESTE RFB v5" (pathlen 0) -> end entities.
# For each end entity NAME: NAME.crt.pem, NAME.crt.der, NAME.key.pem (PKCS#8),
# NAME.pfx (AES-256/PBKDF2, SHA-256 MAC) and NAME-legacy.pfx (RC2-40 + 3DES, SHA-1 MAC, the
# shape older Windows exports have), password PFX_PASSWORD (default 1234), friendly name = CN,
# chain included. Also sem-chave.pfx (certificates, no key) and manifest.tsv (one line per end
# entity: name, kind, subject, CNPJ, CPF, e-mail, serial as openssl prints it, notAfter,
# otherName string type). Serial numbers are fixed, so tests may name them.
# Valid end entities last EE_DAYS days (default 3650).
set -euo pipefail

OUT=${1:?usage: make-icp-certs.sh OUTDIR}
PFX_PASSWORD=${PFX_PASSWORD:-1234}
EE_DAYS=${EE_DAYS:-3650}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# ---- check digits (mod 11) of CNPJ and CPF
cnpj() {  # 12 digits -> 14
  local base=$1 d w sum i
  for w in "5 4 3 2 9 8 7 6 5 4 3 2" "6 5 4 3 2 9 8 7 6 5 4 3 2"; do
    sum=0; i=0
    for d in $w; do sum=$((sum + ${base:$i:1} * d)); i=$((i + 1)); done
    d=$((sum % 11)); if [ $d -lt 2 ]; then d=0; else d=$((11 - d)); fi
    base=$base$d
  done
  echo "$base"
}
cpf() {  # 9 digits -> 11
  local base=$1 n d sum i
  for n in 10 11; do
    sum=0
    for ((i = 0; i < ${#base}; i++)); do sum=$((sum + ${base:$i:1} * (n - i))); done
    d=$((sum % 11)); if [ $d -lt 2 ]; then d=0; else d=$((11 - d)); fi
    base=$base$d
  done
  echo "$base"
}
[ "$(cnpj 123456780001)" = 12345678000195 ] || { echo "CNPJ check digits are wrong" >&2; exit 1; }
[ "$(cpf 123456789)" = 12345678909 ] || { echo "CPF check digits are wrong" >&2; exit 1; }

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# ---- authorities
cat > "$WORK/ca.cnf" <<CNF
[ req ]
distinguished_name = dn
string_mask = utf8only
utf8 = yes
[ dn ]
[ root_ext ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ ac_ext ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ ca ]
default_ca = ac
[ ac ]
dir = $WORK/db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir/new
certificate = $OUT/ac.crt.pem
private_key = $OUT/ac.key.pem
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
preserve = yes
email_in_dn = yes
[ anything ]
countryName = optional
stateOrProvinceName = optional
localityName = optional
organizationName = optional
organizationalUnitName = optional
commonName = supplied
emailAddress = optional
CNF
mkdir -p "$WORK/db/new"; : > "$WORK/db/index.txt"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$OUT/root.key.pem" 2>/dev/null
openssl req -new -x509 -config "$WORK/ca.cnf" -extensions root_ext -key "$OUT/root.key.pem" -days 7300 \
  -set_serial 0x1001 -subj "/C=BR/O=ICP-Brasil/OU=Instituto de Teste/CN=AC Raiz de Teste v1" -out "$OUT/root.crt.pem"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$OUT/ac.key.pem" 2>/dev/null
openssl req -new -config "$WORK/ca.cnf" -key "$OUT/ac.key.pem" \
  -subj "/C=BR/O=ICP-Brasil/OU=Secretaria da Receita Federal do Brasil - RFB/CN=AC TESTE RFB v5" -out "$WORK/ac.csr"
openssl x509 -req -in "$WORK/ac.csr" -CA "$OUT/root.crt.pem" -CAkey "$OUT/root.key.pem" -set_serial 0x2002 \
  -days 7000 -extfile "$WORK/ca.cnf" -extensions ac_ext -out "$OUT/ac.crt.pem" 2>/dev/null
cat "$OUT/ac.crt.pem" "$OUT/root.crt.pem" > "$OUT/chain.pem"

# ---- end entities
printf 'name\tkind\tsubject\tcnpj\tcpf\temail\tserial\tnotAfter\tothername\n' > "$OUT/manifest.tsv"

# issue NAME KIND SERIAL SUBJECT CNPJ CPF EMAIL ONTYPE START END [SANLINES...]
issue() {
  local name=$1 kind=$2 serial=$3 subject=$4 cnpjv=$5 cpfv=$6 email=$7 ontype=$8 start=$9 end=${10}
  shift 10
  {
    echo "[ ee ]"
    echo "basicConstraints = critical, CA:false"
    echo "keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment"
    echo "extendedKeyUsage = clientAuth, emailProtection"
    echo "authorityKeyIdentifier = keyid"
    echo "certificatePolicies = 2.16.76.1.2.1.51"
    if [ $# -gt 0 ]; then
      echo "subjectAltName = @san"
      echo "[ san ]"
      printf '%s\n' "$@"
    fi
  } > "$WORK/$name.ext"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$OUT/$name.key.pem" 2>/dev/null
  openssl req -new -config "$WORK/ca.cnf" -utf8 -key "$OUT/$name.key.pem" -subj "$subject" -out "$WORK/$name.csr"
  echo "$serial" > "$WORK/db/serial"
  openssl ca -batch -config "$WORK/ca.cnf" -utf8 -preserveDN -notext -md sha256 -startdate "$start" -enddate "$end" \
    -extfile "$WORK/$name.ext" -extensions ee -in "$WORK/$name.csr" -out "$OUT/$name.crt.pem" 2>/dev/null
  openssl x509 -in "$OUT/$name.crt.pem" -outform DER -out "$OUT/$name.crt.der"
  local cn
  cn=$(openssl x509 -in "$OUT/$name.crt.pem" -noout -subject -nameopt utf8,sep_multiline,sname | sed -n 's/^ *CN=//p')
  openssl pkcs12 -export -inkey "$OUT/$name.key.pem" -in "$OUT/$name.crt.pem" -certfile "$OUT/chain.pem" \
    -name "$cn" -passout "pass:$PFX_PASSWORD" -out "$OUT/$name.pfx"
  openssl pkcs12 -export -legacy -inkey "$OUT/$name.key.pem" -in "$OUT/$name.crt.pem" -certfile "$OUT/chain.pem" \
    -name "$cn" -passout "pass:$PFX_PASSWORD" -out "$OUT/$name-legacy.pfx"
  local subj ser na
  subj=$(openssl x509 -in "$OUT/$name.crt.pem" -noout -subject -nameopt RFC2253,utf8,-esc_msb | sed 's/^subject=//')
  ser=$(openssl x509 -in "$OUT/$name.crt.pem" -noout -serial | sed 's/^serial=//')
  na=$(openssl x509 -in "$OUT/$name.crt.pem" -noout -enddate | sed 's/^notAfter=//')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$kind" "$subj" "$cnpjv" "$cpfv" "$email" "$ser" "$na" \
    "$ontype" >> "$OUT/manifest.tsv"
}

NOW=$(date -u -d '1 day ago' +%Y%m%d%H%M%SZ)
END=$(date -u -d "$EE_DAYS days" +%Y%m%d%H%M%SZ)
RFB="/C=BR/O=ICP-Brasil/ST=SP/L=Sao Paulo/OU=Secretaria da Receita Federal do Brasil - RFB"

# Holder data of the e-CNPJ responsible person: birth date, CPF, NIS, RG, issuing body + state.
RESP_PF="01011975$(cpf 111444777)00000000000000000012345678SSP SP"   # 51 characters
C1=$(cnpj 123456780001)
issue ecnpj ecnpj 41C2A0B1D3E4F501 "$RFB/OU=RFB e-CNPJ A1/OU=Certificado PJ A1/CN=EMPRESA EXEMPLO LTDA:$C1" \
  "$C1" "" contato@empresaexemplo.com.br octet "$NOW" "$END" \
  "otherName.0 = 2.16.76.1.3.4;FORMAT:HEX,OCTETSTRING:$(hex "$RESP_PF")" \
  "otherName.1 = 2.16.76.1.3.2;FORMAT:HEX,OCTETSTRING:$(hex "CICLANO RESPONSAVEL")" \
  "otherName.2 = 2.16.76.1.3.3;FORMAT:HEX,OCTETSTRING:$(hex "$C1")" \
  "otherName.3 = 2.16.76.1.3.7;FORMAT:HEX,OCTETSTRING:$(hex 000000000000)" \
  "email.0 = contato@empresaexemplo.com.br"

C2=$(cnpj 112223330001)
issue ecnpj-printable ecnpj 41C2A0B1D3E4F502 "$RFB/OU=RFB e-CNPJ A1/CN=OUTRA EMPRESA SA:$C2" \
  "$C2" "" "" printable "$NOW" "$END" \
  "otherName.0 = 2.16.76.1.3.4;PRINTABLESTRING:$RESP_PF" \
  "otherName.1 = 2.16.76.1.3.2;PRINTABLESTRING:BELTRANO RESPONSAVEL" \
  "otherName.2 = 2.16.76.1.3.3;PRINTABLESTRING:$C2" \
  "otherName.3 = 2.16.76.1.3.7;PRINTABLESTRING:000000000000"

P1=$(cpf 123456789)
PF1="15031980${P1}00000000000000000009876543SSPSP     "   # 55 characters, 5 trailing blanks
issue ecpf ecpf 41C2A0B1D3E4F503 "$RFB/OU=RFB e-CPF A1/CN=FULANO DE TAL:$P1" \
  "" "$P1" fulano@example.com.br octet "$NOW" "$END" \
  "otherName.0 = 2.16.76.1.3.1;FORMAT:HEX,OCTETSTRING:$(hex "$PF1")" \
  "otherName.1 = 2.16.76.1.3.6;FORMAT:HEX,OCTETSTRING:$(hex 000000000000)" \
  "otherName.2 = 2.16.76.1.3.5;FORMAT:HEX,OCTETSTRING:$(hex 0000000000000000000)" \
  "email.0 = fulano@example.com.br"

C3=$(cnpj 987654320001)
issue expirado ecnpj 41C2A0B1D3E4F504 "$RFB/OU=RFB e-CNPJ A1/CN=EMPRESA VENCIDA LTDA:$C3" \
  "$C3" "" "" octet 20200101000000Z 20210101000000Z \
  "otherName.0 = 2.16.76.1.3.3;FORMAT:HEX,OCTETSTRING:$(hex "$C3")"

issue sem-othername other 41C2A0B1D3E4F505 "$RFB/OU=Certificado A1/CN=SEM OUTRO NOME LTDA" \
  "" "" semoutro@example.com.br "" "$NOW" "$END" \
  "email.0 = semoutro@example.com.br"

issue sem-san other 41C2A0B1D3E4F506 "$RFB/OU=Certificado A1/CN=SEM SAN LTDA" "" "" "" "" "$NOW" "$END"

C4=$(cnpj 456789010001)
issue serial-00 ecnpj 8F1E2D3C4B5A69788796A5B4C3D2E1F0 "$RFB/OU=RFB e-CNPJ A1/CN=EMPRESA SERIAL ALTO LTDA:$C4" \
  "$C4" "" "" octet "$NOW" "$END" \
  "otherName.0 = 2.16.76.1.3.3;FORMAT:HEX,OCTETSTRING:$(hex "$C4")"

C5=$(cnpj 334445550001)
issue sem-virgula ecnpj 41C2A0B1D3E4F507 "/CN=EMPRESA UNICA LTDA:$C5" "$C5" "" "" octet "$NOW" "$END" \
  "otherName.0 = 2.16.76.1.3.3;FORMAT:HEX,OCTETSTRING:$(hex "$C5")"

P2=$(cpf 529982247)
PF2="20071985${P2}00000000000000000001122334SSPRJ     "
issue acentos ecpf 41C2A0B1D3E4F508 \
  "/C=BR/O=ICP-Brasil/ST=RJ/L=São João de Meriti/OU=RFB e-CPF A1/CN=JOSÉ DA CONCEIÇÃO:$P2" \
  "" "$P2" "" octet "$NOW" "$END" \
  "otherName.0 = 2.16.76.1.3.1;FORMAT:HEX,OCTETSTRING:$(hex "$PF2")"

# Certificates for the keys of test tokens (A3).
C6=$(cnpj 114447770001)
issue token-a3 ecnpj 41C2A0B1D3E4F509 "$RFB/OU=RFB e-CNPJ A3/CN=EMPRESA TOKEN A3 LTDA:$C6" \
  "$C6" "" "" octet "$NOW" "$END" \
  "otherName.0 = 2.16.76.1.3.4;FORMAT:HEX,OCTETSTRING:$(hex "$RESP_PF")" \
  "otherName.1 = 2.16.76.1.3.3;FORMAT:HEX,OCTETSTRING:$(hex "$C6")"

C7=$(cnpj 556667770001)
issue token-sempre-pin ecnpj 41C2A0B1D3E4F50A "$RFB/OU=RFB e-CNPJ A3/CN=EMPRESA SEMPRE PIN LTDA:$C7" \
  "$C7" "" "" octet "$NOW" "$END" \
  "otherName.0 = 2.16.76.1.3.3;FORMAT:HEX,OCTETSTRING:$(hex "$C7")"

# A PFX with certificates and no key.
openssl pkcs12 -export -nokeys -in "$OUT/sem-san.crt.pem" -certfile "$OUT/chain.pem" \
  -passout "pass:$PFX_PASSWORD" -out "$OUT/sem-chave.pfx"

cat > "$OUT/README" <<TXT
TEST-ONLY certificates and private keys made by tools/certs/make-icp-certs.sh.
They belong to no one and protect nothing; never trust them outside the test suite.
PFX password: $PFX_PASSWORD
TXT
echo "test PKI written to $OUT"
