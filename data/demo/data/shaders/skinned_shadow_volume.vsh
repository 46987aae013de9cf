; The shadow volume of a skinned model, one bone batch per draw. Each corner
; is skinned by its own two bones (blend indices and weights 0); its face
; normal turns with its triangle's two dominant bones (blend indices and
; weights 1), so that the three corners of a triangle agree on whether it
; faces the light. Bone slots index the batch's palette of 4 x 3 matrices
; (three registers each from c12). Constants and stencil states:
; stencil_states.txt.
vs_2_0
def c9, 1, 0, 3, 0
dcl_position v0
dcl_normal v1
dcl_blendindices v2
dcl_blendweight v3
dcl_blendindices1 v4
dcl_blendweight1 v5
mov r0.xyz, v0
mov r0.w, c9.x
; position: the weighted sum over the corner's own two bones
mul r5, v2, c9.z
mova a0.x, r5.x
dp4 r1.x, r0, c12[a0.x]
dp4 r1.y, r0, c13[a0.x]
dp4 r1.z, r0, c14[a0.x]
mova a0.x, r5.y
dp4 r2.x, r0, c12[a0.x]
dp4 r2.y, r0, c13[a0.x]
dp4 r2.z, r0, c14[a0.x]
mul r1.xyz, r1, v3.x
mad r1.xyz, r2, v3.y, r1
; face normal: the weighted sum over the triangle's two face bones
mul r5, v4, c9.z
mova a0.x, r5.x
dp3 r3.x, v1, c12[a0.x]
dp3 r3.y, v1, c13[a0.x]
dp3 r3.z, v1, c14[a0.x]
mova a0.x, r5.y
dp3 r4.x, v1, c12[a0.x]
dp3 r4.y, v1, c13[a0.x]
dp3 r4.z, v1, c14[a0.x]
mul r3.xyz, r3, v5.x
mad r3.xyz, r4, v5.y, r3
; turned away from the light: (p - L, 0) at infinity; otherwise (p, 1)
add r2.xyz, r1, -c8
dp3 r2.w, r3, r2
slt r4.x, c9.y, r2.w
mad r1.xyz, r4.x, -c8, r1
add r1.w, c9.x, -r4.x
dp4 oPos.x, r1, c4
dp4 oPos.y, r1, c5
dp4 oPos.z, r1, c6
dp4 oPos.w, r1, c7
