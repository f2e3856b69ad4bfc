// An outside check of long-term PAdES signatures, with PDFBox 2 and BouncyCastle: for every
// CAdES signature of the PDF, the CMS signature over its byte ranges, its timestamp token, and a
// PKIX path from the signer (and the timestamp authority) to the given root built from the CMS
// and /DSS certificates, revocation checked with the /DSS OCSP answers and CRLs only (no network).
// Usage: java LtvCheck file.pdf root.pem — prints one line per signature; exit 0 when all hold.
import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.FileInputStream;
import java.nio.file.Files;
import java.security.Security;
import java.security.cert.*;
import java.util.*;

import org.apache.pdfbox.cos.*;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;
import org.bouncycastle.asn1.ASN1Sequence;
import org.bouncycastle.asn1.cms.Attribute;
import org.bouncycastle.asn1.pkcs.PKCSObjectIdentifiers;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cert.jcajce.JcaX509CertificateConverter;
import org.bouncycastle.cert.ocsp.BasicOCSPResp;
import org.bouncycastle.cert.ocsp.OCSPResp;
import org.bouncycastle.cert.ocsp.SingleResp;
import org.bouncycastle.cms.*;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoVerifierBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.tsp.TimeStampToken;
import org.bouncycastle.util.Store;

public class LtvCheck {
  static final JcaX509CertificateConverter CONVERT = new JcaX509CertificateConverter();

  public static void main(String[] args) throws Exception {
    Security.addProvider(new BouncyCastleProvider());
    byte[] file = Files.readAllBytes(new File(args[0]).toPath());
    CertificateFactory cf = CertificateFactory.getInstance("X.509");
    X509Certificate root;
    try (FileInputStream in = new FileInputStream(args[1])) {
      root = (X509Certificate) cf.generateCertificate(in);
    }
    boolean allOk = true;
    try (PDDocument doc = PDDocument.load(file)) {
      List<X509Certificate> dssCerts = new ArrayList<>();
      List<X509CRL> dssCrls = new ArrayList<>();
      Map<X509Certificate, byte[]> ocsp = new HashMap<>();
      List<byte[]> ocspAnswers = new ArrayList<>();
      COSDictionary dss = doc.getDocumentCatalog().getCOSObject().getCOSDictionary(COSName.getPDFName("DSS"));
      if (dss == null) throw new Exception("no /DSS");
      for (byte[] b : streams(dss, "Certs")) dssCerts.add((X509Certificate) cf.generateCertificate(new ByteArrayInputStream(b)));
      for (byte[] b : streams(dss, "CRLs")) dssCrls.add((X509CRL) cf.generateCRL(new ByteArrayInputStream(b)));
      ocspAnswers.addAll(streams(dss, "OCSPs"));
      int index = 0;
      for (PDSignature sig : doc.getSignatureDictionaries()) {
        String label = "signature " + index++;
        String sub = sig.getSubFilter();
        byte[] contents = sig.getContents(file);
        byte[] signed = sig.getSignedContent(file);
        try {
          if ("ETSI.RFC3161".equals(sub)) {
            TimeStampToken token = new TimeStampToken(new CMSSignedData(contents));
            X509Certificate tsa = verifyToken(token, java.security.MessageDigest.getInstance("SHA-256").digest(signed));
            path(tsa, certsOf(token.getCertificates()), dssCerts, dssCrls, ocspAnswers, root, token.getTimeStampInfo().getGenTime());
            System.out.println(label + ": document timestamp OK");
            continue;
          }
          CMSSignedData cms = new CMSSignedData(new CMSProcessableByteArray(signed), contents);
          SignerInformation si = cms.getSignerInfos().getSigners().iterator().next();
          X509CertificateHolder holder = (X509CertificateHolder) cms.getCertificates().getMatches(si.getSID()).iterator().next();
          if (!si.verify(new JcaSimpleSignerInfoVerifierBuilder().setProvider("BC").build(holder)))
            throw new Exception("the CMS signature does not verify");
          X509Certificate signer = CONVERT.getCertificate(holder);
          Date when = new Date();
          Attribute ts = si.getUnsignedAttributes() == null ? null
              : si.getUnsignedAttributes().get(PKCSObjectIdentifiers.id_aa_signatureTimeStampToken);
          if (ts != null) {
            TimeStampToken token = new TimeStampToken(new CMSSignedData(ts.getAttrValues().getObjectAt(0).toASN1Primitive().getEncoded()));
            X509Certificate tsa = verifyToken(token, java.security.MessageDigest.getInstance("SHA-256").digest(si.getSignature()));
            when = token.getTimeStampInfo().getGenTime();
            path(tsa, certsOf(token.getCertificates()), dssCerts, dssCrls, ocspAnswers, root, when);
          }
          path(signer, certsOf(cms.getCertificates()), dssCerts, dssCrls, ocspAnswers, root, when);
          System.out.println(label + ": signature, timestamp and PKIX path with /DSS revocation OK");
        } catch (Exception e) {
          allOk = false;
          System.out.println(label + ": FAILED: " + e);
        }
      }
    }
    System.exit(allOk ? 0 : 1);
  }

  static List<byte[]> streams(COSDictionary dss, String key) throws Exception {
    List<byte[]> out = new ArrayList<>();
    COSBase a = dss.getDictionaryObject(key);
    if (!(a instanceof COSArray)) return out;
    for (COSBase item : (COSArray) a) {
      COSBase o = item instanceof COSObject ? ((COSObject) item).getObject() : item;
      try (java.io.InputStream in = ((COSStream) o).createInputStream()) {
        out.add(in.readAllBytes());
      }
    }
    return out;
  }

  static List<X509Certificate> certsOf(Store<X509CertificateHolder> store) throws Exception {
    List<X509Certificate> out = new ArrayList<>();
    for (X509CertificateHolder h : store.getMatches(null)) out.add(CONVERT.getCertificate(h));
    return out;
  }

  static X509Certificate verifyToken(TimeStampToken token, byte[] imprint) throws Exception {
    X509CertificateHolder holder = (X509CertificateHolder) token.getCertificates().getMatches(token.getSID()).iterator().next();
    token.validate(new JcaSimpleSignerInfoVerifierBuilder().setProvider("BC").build(holder));
    if (!Arrays.equals(token.getTimeStampInfo().getMessageImprintDigest(), imprint))
      throw new Exception("the timestamp is for another imprint");
    return CONVERT.getCertificate(holder);
  }

  // A PKIX path from the certificate to the root, checking revocation with the /DSS data only.
  static void path(X509Certificate target, List<X509Certificate> carried, List<X509Certificate> dssCerts,
                   List<X509CRL> crls, List<byte[]> ocspAnswers, X509Certificate root, Date when) throws Exception {
    List<Object> all = new ArrayList<>(carried);
    all.addAll(dssCerts);
    all.addAll(crls);
    CertStore store = CertStore.getInstance("Collection", new CollectionCertStoreParameters(all));
    X509CertSelector selector = new X509CertSelector();
    selector.setCertificate(target);
    PKIXBuilderParameters params = new PKIXBuilderParameters(Collections.singleton(new TrustAnchor(root, null)), selector);
    params.addCertStore(store);
    params.setDate(when);
    CertPathBuilder builder = CertPathBuilder.getInstance("PKIX", "SUN");
    PKIXRevocationChecker checker = (PKIXRevocationChecker) builder.getRevocationChecker();
    Map<X509Certificate, byte[]> responses = new HashMap<>();
    List<X509Certificate> pool = new ArrayList<>(carried);
    pool.addAll(dssCerts);
    for (byte[] der : ocspAnswers) {
      BasicOCSPResp basic = (BasicOCSPResp) new OCSPResp(der).getResponseObject();
      for (SingleResp r : basic.getResponses()) {
        for (X509Certificate c : pool) {
          if (c.getSerialNumber().equals(r.getCertID().getSerialNumber())) responses.put(c, der);
        }
      }
    }
    checker.setOcspResponses(responses);
    checker.setOptions(EnumSet.noneOf(PKIXRevocationChecker.Option.class));
    params.addCertPathChecker(checker);
    params.setRevocationEnabled(true);
    builder.build(params);
  }
}
